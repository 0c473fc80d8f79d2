// SPDX-License-Identifier: GPL-2.0-or-later
// What volinit learns about its target before it writes: the size, and
// whether it may be written at all.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "volinit.h"

namespace volinit {

bool probe_readable(int fd, std::int64_t offset) {
    if (lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0)
        return false;
    char byte;
    return read(fd, &byte, 1) > 0;
}

std::int64_t probe_size(int fd) {
    std::int64_t low = 0, high = 1;
    // Offsets stop doubling before they overflow: no file is that large.
    while (high <= INT64_MAX / 2 && probe_readable(fd, high)) {
        low = high;
        high *= 2;
    }
    while (low < high - 1) {
        std::int64_t mid = low + (high - low) / 2;
        if (probe_readable(fd, mid))
            low = mid;
        else
            high = mid;
    }
    (void)probe_readable(fd, 0);
    return low + 1;
}

namespace {

// The size the block layer gives, in bytes; false for anything else.
bool block_device_bytes(int fd, std::uint64_t* bytes) {
    if (ioctl(fd, BLKGETSIZE64, bytes) == 0)
        return true;
    unsigned long sectors = 0;
    if (ioctl(fd, BLKGETSIZE, &sectors) != 0)
        return false;
    *bytes = std::uint64_t{sectors} * 512;
    return true;
}

}  // namespace

namespace {

// Only disks and image files take a filesystem: a seekable character device
// such as /dev/port would take its bytes too.
void refuse_unless_disk_or_image(const Volinit& v, int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0)
        fatal(v, _("unable to stat %s"), v.device_name);
    if (!S_ISBLK(st.st_mode) && !S_ISREG(st.st_mode))
        fatal(v, _("%s is not a block device or an image file"), v.device_name);
}

// Opening a terminal or a FIFO must neither wait nor change who controls it.
constexpr int OPEN_FLAGS = O_RDWR | O_LARGEFILE | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;

}  // namespace

std::uint64_t device_size_bytes(const Volinit& v, const char* path) {
    int fd = open(path, OPEN_FLAGS);
    if (fd < 0) {
        std::perror(path);
        std::exit(EXIT_SIZE_PROBE);
    }
    refuse_unless_disk_or_image(v, fd);
    std::uint64_t bytes = 0;
    if (!block_device_bytes(fd, &bytes))
        bytes = static_cast<std::uint64_t>(probe_size(fd));
    close(fd);
    return bytes;
}

namespace {

void refuse_too_large(const Volinit& v, std::uint64_t device_bytes) {
    std::uint64_t device_blocks = device_bytes / BLOCK_SIZE;
    if (static_cast<std::uint64_t>(v.block_count) <= device_blocks)
        return;
    fatal(v, _("%s has only %llu blocks; the block count %ld is larger than the device"),
          v.device_name, static_cast<unsigned long long>(device_blocks),
          static_cast<long>(v.block_count));
}

}  // namespace

void open_device(Volinit& v) {
    v.device_fd = open(v.device_name, OPEN_FLAGS);
    if (v.device_fd < 0)
        fatal(v, _("unable to open %s"), v.device_name);
    refuse_unless_disk_or_image(v, v.device_fd);
    (void)fcntl(v.device_fd, F_SETFL, fcntl(v.device_fd, F_GETFL) & ~O_NONBLOCK);
    struct stat st {};
    if (fstat(v.device_fd, &st) != 0)
        fatal(v, _("unable to stat %s"), v.device_name);
    if (!S_ISBLK(st.st_mode)) {
        v.check_requested = false;
        return;
    }
    if (st.st_rdev == makedev(3, 0) || st.st_rdev == makedev(3, 64))
        fatal(v, _("will not try to make filesystem on '%s'"), v.device_name);
}

void claim_device(Volinit& v) {
    struct stat st {};
    if (fstat(v.device_fd, &st) != 0)
        fatal(v, _("unable to stat %s"), v.device_name);
    if (!S_ISBLK(st.st_mode))
        return;
    // The kernel refuses an exclusive open while the device or a partition of
    // it is mounted or otherwise claimed, whatever name it was mounted under.
    // It is held so until the run ends.
    int exclusive = open(v.device_name, O_RDWR | O_LARGEFILE | O_EXCL | O_CLOEXEC);
    if (exclusive < 0) {
        if (errno == EBUSY)
            refuse_target_in_use(v);
        fatal(v, _("unable to open %s"), v.device_name);
    }
    close(v.device_fd);
    v.device_fd = exclusive;
    struct stat again {};
    if (fstat(v.device_fd, &again) != 0)
        fatal(v, _("unable to stat %s"), v.device_name);
    if (!S_ISBLK(again.st_mode) || again.st_rdev != st.st_rdev)
        fatal(v, _("unable to open %s"), v.device_name);

    std::uint64_t bytes = 0;
    if (block_device_bytes(v.device_fd, &bytes))
        refuse_too_large(v, bytes);
}

void extend_image(Volinit& v) {
    struct stat st {};
    if (fstat(v.device_fd, &st) != 0)
        fatal(v, _("unable to stat %s"), v.device_name);
    if (!S_ISREG(st.st_mode))
        return;
    auto wanted = static_cast<off_t>(std::int64_t{v.block_count} * BLOCK_SIZE);
    if (st.st_size >= wanted)
        return;
    v.restore_size = st.st_size;
    restore_size_on_signal(v.device_fd, st.st_size);
    if (ftruncate(v.device_fd, wanted) != 0)
        fatal(v, _("unable to extend %s to the size of the filesystem"), v.device_name);
}

}  // namespace volinit
