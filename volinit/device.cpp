// SPDX-License-Identifier: GPL-2.0-or-later
// What volinit learns about its target before it writes: the size, and
// whether it may be written at all.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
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

[[noreturn]] void refuse_kind(const Settings& s) {
    fatal(s, _("%s is not a block device or an image file"), s.device_name);
}

// Only disks and image files take a filesystem: a seekable character device
// such as /dev/port would take its bytes too.
void refuse_unless_disk_or_image(const Settings& s, int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0)
        fatal(s, _("unable to stat %s"), s.device_name);
    if (!S_ISBLK(st.st_mode) && !S_ISREG(st.st_mode))
        refuse_kind(s);
}

// Judged by the name before the open, as opening is not harmless: a tape
// rewinds, a socket or a pidfd under /proc cannot be opened at all. A name
// that cannot be looked at is left to the open to report; the descriptor is
// judged again once open.
void refuse_unless_disk_or_image(const Settings& s) {
    struct stat st {};
    if (stat(s.device_name, &st) == 0 && !S_ISBLK(st.st_mode) && !S_ISREG(st.st_mode))
        refuse_kind(s);
}

// The image file is held with an exclusive lock for the run's life, as a
// block device is held with O_EXCL: a second run is refused at once.
// Advisory only; a filesystem that keeps no locks leaves the file unlocked.
void lock_image(const Settings& s, int fd) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        return;
    if (errno == EWOULDBLOCK) {
        print_in_use_line(s);
        fatal(s, _("another process holds the lock on %s"), s.device_name);
    }
    if (errno != ENOLCK && errno != EOPNOTSUPP && errno != EINVAL)
        fatal(s, _("unable to lock %s: %s"), s.device_name, std::strerror(errno));
}

// Opening a terminal or a FIFO must neither wait nor change who controls it.
constexpr int OPEN_FLAGS = O_RDWR | O_LARGEFILE | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;

}  // namespace

std::uint64_t device_size_bytes(const Settings& s) {
    refuse_unless_disk_or_image(s);
    int fd = open(s.device_name, OPEN_FLAGS);
    if (fd < 0)
        perror_exit(s.device_name, EXIT_SIZE_PROBE);
    refuse_unless_disk_or_image(s, fd);
    std::uint64_t bytes = 0;
    if (!block_device_bytes(fd, &bytes))
        bytes = static_cast<std::uint64_t>(probe_size(fd));
    close(fd);
    return bytes;
}

namespace {

void refuse_too_large(const Settings& s, std::uint64_t device_bytes) {
    std::uint64_t device_blocks = device_bytes / s.block_size();
    if (static_cast<std::uint64_t>(s.block_count) <= device_blocks)
        return;
    fatal(s, _("%s has only %llu blocks; the block count %ld is larger than the device"),
          s.device_name, static_cast<unsigned long long>(device_blocks),
          static_cast<long>(s.block_count));
}

}  // namespace

void open_device(const Settings& s, Target& t) {
    refuse_unless_disk_or_image(s);
    t.fd = open(s.device_name, OPEN_FLAGS);
    if (t.fd < 0)
        fatal(s, _("unable to open %s"), s.device_name);
    refuse_unless_disk_or_image(s, t.fd);
    (void)fcntl(t.fd, F_SETFL, fcntl(t.fd, F_GETFL) & ~O_NONBLOCK);
    struct stat st {};
    if (fstat(t.fd, &st) != 0)
        fatal(s, _("unable to stat %s"), s.device_name);
    t.block_device = S_ISBLK(st.st_mode);
    if (!t.block_device) {
        lock_image(s, t.fd);
        return;
    }
    if (st.st_rdev == makedev(3, 0) || st.st_rdev == makedev(3, 64))
        fatal(s, _("will not try to make filesystem on '%s'"), s.device_name);
}

void claim_device(const Settings& s, Target& t) {
    struct stat st {};
    if (fstat(t.fd, &st) != 0)
        fatal(s, _("unable to stat %s"), s.device_name);
    if (!S_ISBLK(st.st_mode))
        return;
    // The kernel refuses an exclusive open while the device or a partition of
    // it is mounted or otherwise claimed, whatever name it was mounted under.
    // It is held so until the run ends.
    int exclusive = open(s.device_name, O_RDWR | O_LARGEFILE | O_EXCL | O_CLOEXEC);
    if (exclusive < 0) {
        if (errno == EBUSY)
            refuse_target_in_use(s);
        fatal(s, _("unable to open %s"), s.device_name);
    }
    close(t.fd);
    t.fd = exclusive;
    struct stat again {};
    if (fstat(t.fd, &again) != 0)
        fatal(s, _("unable to stat %s"), s.device_name);
    if (!S_ISBLK(again.st_mode) || again.st_rdev != st.st_rdev)
        fatal(s, _("unable to open %s"), s.device_name);

    std::uint64_t bytes = 0;
    if (block_device_bytes(t.fd, &bytes))
        refuse_too_large(s, bytes);
}

void extend_image(const Settings& s, const Target& t) {
    struct stat st {};
    if (fstat(t.fd, &st) != 0)
        fatal(s, _("unable to stat %s"), s.device_name);
    if (!S_ISREG(st.st_mode))
        return;
    auto wanted = static_cast<off_t>(std::int64_t{s.block_count} * s.block_size());
    if (st.st_size >= wanted)
        return;
    restore_size_on_failure(t.fd, st.st_size);
    if (ftruncate(t.fd, wanted) != 0)
        fatal(s, _("unable to extend %s to the size of the filesystem"), s.device_name);
}

}  // namespace volinit
