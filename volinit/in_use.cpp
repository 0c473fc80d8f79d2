// SPDX-License-Identifier: GPL-2.0-or-later
// Whether the target is in use, by any name: the mount table, and the kernel's
// own answers. Identity is device numbers and (device, inode) pairs, taken
// from the descriptor the run writes through; the loop devices are asked what
// backs them (a name in /sys is cut at a newline and gains " (deleted)" when
// the file is removed), and every device that the target's bytes reach, or
// that reaches them, must open exclusively, which the kernel refuses while it
// or a partition of it is mounted or held, in any mount namespace. A check
// that cannot be made refuses the run.
#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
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
#include <vector>

#include "volinit.h"

namespace volinit {

namespace {

constexpr unsigned LOOP_MAJOR = 7;

[[noreturn]] void cannot_tell(const Settings& s, const std::string& what, int error) {
    fatal(s, _("cannot tell whether %s is in use (%s: %s); will not make a filesystem here!"),
          s.device_name, what.c_str(), std::strerror(error));
}

// The kernel's 64-bit encoding of a device number, as LOOP_GET_STATUS64 gives it.
dev_t kernel_device_number(std::uint64_t encoded) {
    const auto major_number = static_cast<unsigned>((encoded >> 8) & 0xfff);
    const auto minor_number = static_cast<unsigned>((encoded & 0xff) | ((encoded >> 12) & 0xfff00));
    return makedev(major_number, minor_number);
}

// A small file of /sys; false with errno set when it cannot be read.
bool read_small_file(const std::string& path, std::string* text) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[512];
    ssize_t got;
    do
        got = read(fd, buffer, sizeof buffer - 1);
    while (got < 0 && errno == EINTR);
    const int error = errno;
    close(fd);
    if (got < 0) {
        errno = error;
        return false;
    }
    text->assign(buffer, static_cast<std::size_t>(got));
    return true;
}

bool parse_device_number(const std::string& text, dev_t* number) {
    unsigned major_number = 0, minor_number = 0;
    if (std::sscanf(text.c_str(), "%u:%u", &major_number, &minor_number) != 2)
        return false;
    *number = makedev(major_number, minor_number);
    return true;
}

std::string sys_dir(dev_t number) {
    return "/sys/dev/block/" + std::to_string(major(number)) + ":" + std::to_string(minor(number));
}

// What one attached loop device says backs it.
struct Loop {
    std::string node;
    dev_t rdev = 0;
    dev_t backing_dev = 0;  // the backing inode's filesystem and number
    ino_t backing_ino = 0;
    dev_t backing_rdev = 0;  // 0 unless a device backs it
};

enum class Asked { LOOP, UNBOUND, NOT_A_LOOP, FAILED };

Asked ask_loop(int fd, Loop* loop) {
    loop_info64 info{};
    if (ioctl(fd, LOOP_GET_STATUS64, &info) != 0) {
        if (errno == ENXIO)
            return Asked::UNBOUND;
        if (errno == ENOTTY || errno == EINVAL)
            return Asked::NOT_A_LOOP;
        return Asked::FAILED;
    }
    loop->backing_dev = kernel_device_number(info.lo_device);
    loop->backing_ino = static_cast<ino_t>(info.lo_inode);
    loop->backing_rdev = kernel_device_number(info.lo_rdevice);
    return Asked::LOOP;
}

// Opens the device with this number through the node /sys names for it,
// checked to be that device. -1 with errno set otherwise.
int open_device_number(dev_t number, int flags, std::string* node) {
    std::string uevent;
    if (!read_small_file(sys_dir(number) + "/uevent", &uevent))
        return -1;
    const std::size_t at = uevent.find("DEVNAME=");
    if (at == std::string::npos) {
        errno = ENOENT;
        return -1;
    }
    const std::size_t end = uevent.find('\n', at);
    *node = "/dev/" + uevent.substr(at + 8, end == std::string::npos ? end : end - at - 8);
    const int fd = open(node->c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != number) {
        close(fd);
        errno = ENODEV;
        return -1;
    }
    return fd;
}

// A user who may not ask a loop device has only the name the kernel shows for
// its backing file. It is taken only when it still names a file: a name that
// ends in " (deleted)" or no longer resolves cannot be judged.
bool backing_by_name(const std::string& name, Loop* loop) {
    std::string text;
    if (!read_small_file("/sys/block/" + name + "/loop/backing_file", &text))
        return false;
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    const std::string deleted = " (deleted)";
    if (text.size() >= deleted.size() &&
        text.compare(text.size() - deleted.size(), deleted.size(), deleted) == 0)
        return false;
    struct stat st {};
    if (text.empty() || text[0] != '/' || stat(text.c_str(), &st) != 0)
        return false;
    loop->backing_dev = st.st_dev;
    loop->backing_ino = st.st_ino;
    loop->backing_rdev = S_ISBLK(st.st_mode) ? st.st_rdev : 0;
    return true;
}

// Every attached loop device and what backs it.
std::vector<Loop> attached_loops(const Settings& s) {
    std::vector<Loop> loops;
    DIR* dir = opendir("/sys/block");
    if (dir == nullptr)
        cannot_tell(s, "/sys/block", errno);
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name[0] == '.')
            continue;
        std::string text;
        dev_t number = 0;
        if (!read_small_file("/sys/block/" + name + "/dev", &text)) {
            if (errno == ENOENT)
                continue;  // gone since the listing
            cannot_tell(s, "/sys/block/" + name + "/dev", errno);
        }
        if (!parse_device_number(text, &number))
            cannot_tell(s, "/sys/block/" + name + "/dev", EINVAL);
        if (major(number) != LOOP_MAJOR)
            continue;
        // Only an attached loop device has this directory.
        struct stat st {};
        if (stat(("/sys/block/" + name + "/loop").c_str(), &st) != 0) {
            if (errno == ENOENT)
                continue;
            cannot_tell(s, "/sys/block/" + name + "/loop", errno);
        }
        Loop loop;
        loop.rdev = number;
        const int fd = open_device_number(number, O_RDONLY, &loop.node);
        if (fd < 0) {
            if (errno == ENXIO)
                continue;  // detached since the listing
            if ((errno == EACCES || errno == EPERM) && !loop.node.empty() &&
                backing_by_name(name, &loop)) {
                loops.push_back(loop);
                continue;
            }
            cannot_tell(s, loop.node.empty() ? sys_dir(number) : loop.node, errno);
        }
        const Asked asked = ask_loop(fd, &loop);
        const int error = errno;
        close(fd);
        if (asked == Asked::UNBOUND)
            continue;
        if (asked != Asked::LOOP)
            cannot_tell(s, loop.node, error);
        loops.push_back(loop);
    }
    closedir(dir);
    return loops;
}

bool same_file(const struct stat& a, const struct stat& b) {
    if (S_ISBLK(a.st_mode) || S_ISBLK(b.st_mode))
        return S_ISBLK(a.st_mode) && S_ISBLK(b.st_mode) && a.st_rdev == b.st_rdev;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool backs(const Loop& loop, const struct stat& file) {
    return S_ISREG(file.st_mode) && loop.backing_dev == file.st_dev &&
           loop.backing_ino == file.st_ino;
}

struct stat target_status(const Settings& s, const Target& t) {
    struct stat st {};
    if (fstat(t.fd, &st) != 0)
        fatal(s, _("unable to stat %s"), s.device_name);
    return st;
}

// How a device found on the way stands to the target, for the message.
enum class Relation { TARGET, BACKS, BACKED_BY, SHARES };

struct Found {
    bool block;
    dev_t rdev;  // block
    dev_t dev;   // file
    ino_t ino;
    Relation relation;
    // The whole disk of a partition the target's bytes reach: its other
    // partitions may be in use without harm, so only what rests on it counts.
    bool whole_of_partition = false;
};

Relation above(Relation r) {
    return r == Relation::TARGET || r == Relation::BACKS ? Relation::BACKS : Relation::SHARES;
}

Relation below(Relation r) {
    return r == Relation::TARGET || r == Relation::BACKED_BY ? Relation::BACKED_BY
                                                             : Relation::SHARES;
}

[[noreturn]] void refuse(const Settings& s, Relation relation, const std::string& node) {
    if (relation == Relation::TARGET)
        fatal(s, _("%s is apparently in use by the system; will not make a filesystem here!"),
              s.device_name);
    std::fprintf(stderr, "%s: ", s.program_name);
    std::fprintf(stderr,
                 _("%s is apparently in use by the system; will not make a filesystem here!"),
                 s.device_name);
    std::fputc('\n', stderr);
    switch (relation) {
        case Relation::BACKS:
            fatal(s, _("%s backs %s, which is in use"), s.device_name, node.c_str());
        case Relation::BACKED_BY:
            fatal(s, _("%s is backed by %s, which is in use"), s.device_name, node.c_str());
        case Relation::TARGET:
        case Relation::SHARES:
            break;
    }
    fatal(s, _("%s shares its backing store with %s, which is in use"), s.device_name,
          node.c_str());
}

class Walk {
  public:
    Walk(const Settings& s, const Target& t, std::vector<Loop> loops)
        : s_(s), t_(t), loops_(std::move(loops)) {}

    void add(const Found& f) {
        for (const Found& seen : found_)
            if (seen.block == f.block &&
                (f.block ? seen.rdev == f.rdev : seen.dev == f.dev && seen.ino == f.ino))
                return;
        found_.push_back(f);
    }

    void run() {
        for (std::size_t i = 0; i < found_.size(); ++i) {
            const Found f = found_[i];
            if (f.block)
                visit_device(f);
            else
                visit_file(f);
        }
    }

  private:
    void visit_file(const Found& f) {
        for (const Loop& loop : loops_)
            if (loop.backing_rdev == 0 && loop.backing_dev == f.dev && loop.backing_ino == f.ino)
                add({true, loop.rdev, 0, 0, above(f.relation)});
    }

    void visit_device(const Found& f) {
        if (f.relation != Relation::TARGET && !f.whole_of_partition)
            must_be_free(f);
        for (const Loop& loop : loops_) {
            if (loop.backing_rdev == f.rdev)
                add({true, loop.rdev, 0, 0, above(f.relation)});
            if (loop.rdev == f.rdev) {
                if (loop.backing_rdev != 0)
                    add({true, loop.backing_rdev, 0, 0, below(f.relation)});
                else
                    add({false, 0, loop.backing_dev, loop.backing_ino, below(f.relation)});
            }
        }
        if (f.relation == Relation::TARGET)
            visit_target_loop(f);
        visit_partitions(f);
    }

    // The target may be a loop device that was attached after the listing.
    void visit_target_loop(const Found& f) {
        Loop loop;
        switch (ask_loop(t_.fd, &loop)) {
            case Asked::LOOP:
                if (loop.backing_rdev != 0)
                    add({true, loop.backing_rdev, 0, 0, below(f.relation)});
                else
                    add({false, 0, loop.backing_dev, loop.backing_ino, below(f.relation)});
                break;
            case Asked::FAILED:
                cannot_tell(s_, s_.device_name, errno);
            case Asked::UNBOUND:
            case Asked::NOT_A_LOOP:
                break;
        }
    }

    void visit_partitions(const Found& f) {
        const std::string dir_name = sys_dir(f.rdev);
        DIR* dir = opendir(dir_name.c_str());
        if (dir == nullptr) {
            if (errno == ENOENT)
                return;  // no such entry: the kernel lists nothing on it
            cannot_tell(s_, dir_name, errno);
        }
        struct stat st {};
        if (!f.whole_of_partition) {
            // A partition: its disk's other users may reach these bytes too.
            if (stat((dir_name + "/partition").c_str(), &st) == 0) {
                std::string text;
                dev_t whole = 0;
                if (!read_small_file(dir_name + "/../dev", &text) ||
                    !parse_device_number(text, &whole))
                    cannot_tell(s_, dir_name + "/../dev", errno ? errno : EINVAL);
                Found w{true, whole, 0, 0, Relation::SHARES};
                w.whole_of_partition = true;
                add(w);
            }
        }
        // The siblings of the target's partition are not ours.
        while (!f.whole_of_partition) {
            const dirent* entry = readdir(dir);
            if (entry == nullptr)
                break;
            const std::string name = entry->d_name;
            if (name[0] == '.' || stat((dir_name + "/" + name + "/partition").c_str(), &st) != 0)
                continue;
            std::string text;
            dev_t part = 0;
            if (!read_small_file(dir_name + "/" + name + "/dev", &text) ||
                !parse_device_number(text, &part))
                cannot_tell(s_, dir_name + "/" + name + "/dev", errno ? errno : EINVAL);
            // Held exclusively ourselves, the target has no partition in use.
            if (f.relation == Relation::TARGET)
                held_.push_back(part);
            add({true, part, 0, 0, above(f.relation)});
        }
        closedir(dir);
    }

    void must_be_free(const Found& f) {
        for (dev_t held : held_)
            if (held == f.rdev)
                return;
        std::string node;
        const int fd = open_device_number(f.rdev, O_RDONLY | O_EXCL, &node);
        if (fd >= 0) {
            close(fd);
            return;
        }
        if (errno == EBUSY)
            refuse(s_, f.relation, node);
        if (errno == ENXIO)
            return;  // gone: it holds nothing
        cannot_tell(s_, node.empty() ? sys_dir(f.rdev) : node, errno);
    }

    const Settings& s_;
    const Target& t_;
    std::vector<Loop> loops_;
    std::vector<Found> found_;
    std::vector<dev_t> held_;  // partitions of the target, free while we hold it
};

}  // namespace

void refuse_if_mounted(const Settings& s, const Target& t) {
    std::FILE* table = setmntent("/etc/mtab", "r");
    if (table == nullptr)
        return;
    const struct stat target = target_status(s, t);
    std::vector<Loop> loops;
    if (S_ISREG(target.st_mode))
        for (const Loop& loop : attached_loops(s))
            if (backs(loop, target))
                loops.push_back(loop);
    bool mounted = false;
    while (const struct mntent* entry = getmntent(table)) {
        if (std::strcmp(entry->mnt_fsname, s.device_name) == 0) {
            mounted = true;
            break;
        }
        // Sources such as "proc" or "tmpfs" name no file; read as paths they
        // would resolve against the current directory.
        struct stat st {};
        if (entry->mnt_fsname[0] != '/' || stat(entry->mnt_fsname, &st) != 0)
            continue;
        if (same_file(target, st)) {
            mounted = true;
            break;
        }
        for (const Loop& loop : loops)
            mounted = mounted || (S_ISBLK(st.st_mode) && st.st_rdev == loop.rdev);
        if (mounted)
            break;
    }
    endmntent(table);
    if (mounted)
        fatal(s, _("%s is mounted; will not make a filesystem here!"), s.device_name);
}

void refuse_if_in_use(const Settings& s, const Target& t) {
    const struct stat target = target_status(s, t);
    Walk walk(s, t, attached_loops(s));
    if (S_ISBLK(target.st_mode))
        walk.add({true, target.st_rdev, 0, 0, Relation::TARGET});
    else
        walk.add({false, 0, target.st_dev, target.st_ino, Relation::TARGET});
    walk.run();
}

void refuse_target_in_use(const Settings& s) {
    refuse(s, Relation::TARGET, "");
}

}  // namespace volinit
