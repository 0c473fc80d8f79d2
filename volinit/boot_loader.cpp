// SPDX-License-Identifier: GPL-2.0-or-later
// A boot loader for the boot area: the bytes before the superblock, which a
// PC's firmware or a loader chain reads first.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "volinit.h"

namespace volinit {

void read_boot_loader(const Settings& s, Tables& t) {
    const char* path = s.boot_loader;
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0)
        fatal(s, _("cannot read the boot loader %s: %s"), path, std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        fatal(s, _("the boot loader %s is not a regular file"), path);
    if (st.st_size > static_cast<off_t>(SUPER_BLOCK_OFFSET))
        fatal(s, _("the boot loader %s is %lld bytes; at most %u fit before the superblock"), path,
              static_cast<long long>(st.st_size), static_cast<unsigned>(SUPER_BLOCK_OFFSET));
    std::memset(t.boot_block, 0, sizeof t.boot_block);
    std::size_t done = 0;
    // One byte more than may come, so a file that grew is seen.
    while (done <= SUPER_BLOCK_OFFSET) {
        std::uint8_t* into = t.boot_block + done;
        std::uint8_t spare = 0;
        const bool last = done == SUPER_BLOCK_OFFSET;
        const ssize_t n = read(fd, last ? &spare : into, last ? 1 : SUPER_BLOCK_OFFSET - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fatal(s, _("cannot read the boot loader %s: %s"), path, std::strerror(errno));
        if (n == 0)
            break;
        if (last)
            fatal(s, _("the boot loader %s is %lld bytes; at most %u fit before the superblock"),
                  path, static_cast<long long>(SUPER_BLOCK_OFFSET + 1),
                  static_cast<unsigned>(SUPER_BLOCK_OFFSET));
        done += static_cast<std::size_t>(n);
    }
    close(fd);
    // The first 512 bytes are written whatever the loader's length, as without one.
    t.boot_bytes = done > BOOT_BLOCK_SIZE ? static_cast<std::uint32_t>(done) : BOOT_BLOCK_SIZE;
}

}  // namespace volinit
