// SPDX-License-Identifier: GPL-2.0-or-later
// What volinit learns about its target before it writes: the size, whether it
// is in use, and whether it may be written at all.
#include <fcntl.h>
#include <linux/fs.h>
#include <mntent.h>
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

std::uint64_t device_size_bytes(const Volinit&, const char* path) {
    int fd = open(path, O_RDWR | O_LARGEFILE);
    if (fd < 0) {
        std::perror(path);
        std::exit(EXIT_SIZE_PROBE);
    }
    std::uint64_t bytes = 0;
    if (!block_device_bytes(fd, &bytes))
        bytes = static_cast<std::uint64_t>(probe_size(fd));
    close(fd);
    return bytes;
}

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
    if (S_ISBLK(a.st_mode) || S_ISBLK(b.st_mode))
        return S_ISBLK(a.st_mode) && S_ISBLK(b.st_mode) && a.st_rdev == b.st_rdev;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The file behind a loop device, as the kernel names it.
bool loop_backing_file(const struct stat& device, struct stat* backing) {
    char path[96];
    std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/loop/backing_file",
                  major(device.st_rdev), minor(device.st_rdev));
    std::FILE* file = std::fopen(path, "re");
    if (file == nullptr)
        return false;
    char name[PATH_MAX + 1];
    bool found = std::fgets(name, sizeof name, file) != nullptr;
    std::fclose(file);
    if (!found)
        return false;
    name[std::strcspn(name, "\n")] = '\0';
    return stat(name, backing) == 0;
}

// A mounted entry reaches the target through another name: the same block
// device, the same file, or a loop device backed by the target.
bool same_target(const struct stat& target, const char* source) {
    // Sources such as "proc" or "tmpfs" name no file; read as paths they would
    // resolve against the current directory.
    struct stat st {};
    if (source[0] != '/' || stat(source, &st) != 0)
        return false;
    if (same_file(target, st))
        return true;
    struct stat backing {};
    return S_ISBLK(st.st_mode) && !S_ISBLK(target.st_mode) && loop_backing_file(st, &backing) &&
           same_file(target, backing);
}

}  // namespace

void refuse_if_mounted(const Volinit& v) {
    std::FILE* table = setmntent("/etc/mtab", "r");
    if (table == nullptr)
        return;
    struct stat target {};
    bool target_known = stat(v.device_name, &target) == 0;
    bool mounted = false;
    while (const struct mntent* entry = getmntent(table)) {
        if (std::strcmp(entry->mnt_fsname, v.device_name) == 0 ||
            (target_known && same_target(target, entry->mnt_fsname))) {
            mounted = true;
            break;
        }
    }
    endmntent(table);
    if (mounted)
        fatal(v, _("%s is mounted; will not make a filesystem here!"), v.device_name);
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
    v.device_fd = open(v.device_name, O_RDWR | O_LARGEFILE);
    if (v.device_fd < 0)
        fatal(v, _("unable to open %s"), v.device_name);
    struct stat st {};
    if (fstat(v.device_fd, &st) != 0)
        fatal(v, _("unable to stat %s"), v.device_name);
    if (!S_ISBLK(st.st_mode)) {
        v.check_requested = false;
        return;
    }
    if (st.st_rdev == makedev(3, 0) || st.st_rdev == makedev(3, 64))
        fatal(v, _("will not try to make filesystem on '%s'"), v.device_name);

    // The kernel refuses an exclusive open while the device is mounted or
    // otherwise claimed, whatever name it was mounted under.
    int exclusive = open(v.device_name, O_RDWR | O_LARGEFILE | O_EXCL);
    if (exclusive < 0) {
        if (errno == EBUSY)
            fatal(v, _("%s is mounted; will not make a filesystem here!"), v.device_name);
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
    if (ftruncate(v.device_fd, wanted) != 0)
        fatal(v, _("unable to extend %s to the size of the filesystem"), v.device_name);
}

}  // namespace volinit
