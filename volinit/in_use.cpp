// SPDX-License-Identifier: GPL-2.0-or-later
// Whether the target is in use, by any name: the mount table, and the kernel's
// own answers. Identity is device numbers and (device, inode) pairs, taken
// from the descriptor the run writes through; the loop devices are asked what
// backs them (a name in /sys is cut at a newline and gains " (deleted)" when
// the file is removed), and every device that the target's bytes reach, or
// that reaches them, must open exclusively, which the kernel refuses while it
// or a partition of it is mounted or held, in any mount namespace. Active
// swap files are known by identity from /proc/swaps. An image file on which
// the kernel grants a write lease is held open by no one else, so by no loop
// device and no swap: no loop device need be asked about it. Each question
// to a loop device has a deadline (loop_questions.cpp). A check that cannot
// be made refuses the run.
#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <mntent.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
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

Asked asked_from(int ioctl_error) {
    if (ioctl_error == 0)
        return Asked::LOOP;
    if (ioctl_error == ENXIO)
        return Asked::UNBOUND;
    if (ioctl_error == ENOTTY || ioctl_error == EINVAL)
        return Asked::NOT_A_LOOP;
    return Asked::FAILED;
}

void take_backing(Loop* loop, std::uint64_t device, std::uint64_t inode, std::uint64_t rdevice) {
    loop->backing_dev = kernel_device_number(device);
    loop->backing_ino = static_cast<ino_t>(inode);
    loop->backing_rdev = kernel_device_number(rdevice);
}

// The node /sys names for the device with this number; empty with errno set
// when there is none.
std::string node_of(dev_t number) {
    std::string uevent;
    if (!read_small_file(sys_dir(number) + "/uevent", &uevent))
        return "";
    const std::size_t at = uevent.find("DEVNAME=");
    if (at == std::string::npos) {
        errno = ENOENT;
        return "";
    }
    const std::size_t end = uevent.find('\n', at);
    return "/dev/" + uevent.substr(at + 8, end == std::string::npos ? end : end - at - 8);
}

// The name the kernel shows for a loop device's backing file, without its
// newline; empty when it cannot be read.
std::string backing_name(const std::string& name) {
    std::string text;
    if (!read_small_file("/sys/block/" + name + "/loop/backing_file", &text))
        return "";
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// A user who may not ask a loop device has only the name the kernel shows for
// its backing file. It is taken only when it still names a file: a name that
// ends in " (deleted)" or no longer resolves cannot be judged. Otherwise the
// reason, as an errno.
int backing_by_name(const std::string& text, Loop* loop) {
    const std::string deleted = " (deleted)";
    if (text.size() >= deleted.size() &&
        text.compare(text.size() - deleted.size(), deleted.size(), deleted) == 0)
        return ENOENT;
    struct stat st {};
    if (text.empty() || text[0] != '/')
        return ENOENT;
    if (stat(text.c_str(), &st) != 0)
        return errno;
    loop->backing_dev = st.st_dev;
    loop->backing_ino = st.st_ino;
    loop->backing_rdev = S_ISBLK(st.st_mode) ? st.st_rdev : 0;
    return 0;
}

// A loop device that could not be asked what backs it.
struct Unanswered {
    std::string node;
    std::string backing;       // as the kernel names it
    int error = 0;             // ETIMEDOUT: no answer in time
    bool not_allowed = false;  // an ordinary user may not open it
};

[[noreturn]] void refuse_unanswered(const Settings& s, const Unanswered& u) {
    const std::string backing = u.backing.empty() ? "?" : u.backing;
    std::fprintf(stderr, "%s: ", s.program_name);
    if (u.not_allowed) {
        // The backing file is what could not be looked at.
        std::fprintf(stderr,
                     _("cannot tell whether %s is in use (%s: %s); will not make a "
                       "filesystem here!"),
                     s.device_name, backing.c_str(), std::strerror(u.error));
        std::fputc('\n', stderr);
        fatal(s,
              _("an ordinary user cannot ask %s what backs it; root can, or the loop device "
                "can be detached"),
              u.node.c_str());
    }
    if (u.error == ETIMEDOUT) {
        std::fprintf(stderr,
                     _("cannot tell whether %s is in use (%s did not answer within %d "
                       "seconds); will not make a filesystem here!"),
                     s.device_name, u.node.c_str(), QUESTION_DEADLINE_MS / 1000);
    } else {
        std::fprintf(stderr,
                     _("cannot tell whether %s is in use (%s: %s); will not make a filesystem "
                       "here!"),
                     s.device_name, u.node.c_str(), std::strerror(u.error));
    }
    std::fputc('\n', stderr);
    fatal(s, _("%s is backed by %s; if it is no longer needed, detach it (losetup -d %s)"),
          u.node.c_str(), backing.c_str(), u.node.c_str());
}

// Every attached loop device that answered, and what backs it; the first
// that could not be asked, if any. That one refuses the run once the others
// have found nothing more definite: a loop device the answers show in use
// is named before one that cannot tell.
struct AttachedLoops {
    std::vector<Loop> loops;
    std::optional<Unanswered> unanswered;
    void refuse_unless_all_answered(const Settings& s) const {
        if (unanswered)
            refuse_unanswered(s, *unanswered);
    }
};

// Loop devices that let a question pass its deadline are not asked again in
// this run: each would cost the deadline once more.
std::vector<dev_t> silent_loops;

// Each loop device is asked with a deadline.
AttachedLoops attached_loops(const Settings& s) {
    AttachedLoops found;
    std::vector<Loop>& loops = found.loops;
    std::vector<std::string> names;
    std::vector<DeviceQuestion> questions;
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
        DeviceQuestion q;
        q.node = node_of(number);
        if (q.node.empty()) {
            if (errno == ENOENT)
                continue;  // detached since the listing
            cannot_tell(s, sys_dir(number), errno);
        }
        q.rdev = number;
        q.ask_backing = true;
        if (std::find(silent_loops.begin(), silent_loops.end(), number) != silent_loops.end()) {
            if (!found.unanswered)
                found.unanswered = Unanswered{q.node, backing_name(name), ETIMEDOUT, false};
            continue;
        }
        questions.push_back(q);
        names.push_back(name);
    }
    closedir(dir);

    const std::vector<DeviceAnswer> answers = ask_devices(questions);
    for (std::size_t i = 0; i < questions.size(); ++i) {
        const DeviceAnswer& a = answers[i];
        Loop loop;
        loop.node = questions[i].node;
        loop.rdev = questions[i].rdev;
        Unanswered u;
        u.node = loop.node;
        if (!a.answered) {
            u.error = a.error;
            if (a.error == ETIMEDOUT)
                silent_loops.push_back(loop.rdev);
        } else if (a.open_error == ENXIO) {
            continue;  // detached since the listing
        } else if (a.open_error == EACCES || a.open_error == EPERM) {
            u.backing = backing_name(names[i]);
            u.error = backing_by_name(u.backing, &loop);
            if (u.error == 0) {
                loops.push_back(loop);
                continue;
            }
            u.not_allowed = true;
        } else if (a.open_error != 0) {
            u.error = a.open_error;
        } else {
            const Asked asked = asked_from(a.ioctl_error);
            if (asked == Asked::UNBOUND)
                continue;
            if (asked == Asked::LOOP) {
                take_backing(&loop, a.lo_device, a.lo_inode, a.lo_rdevice);
                loops.push_back(loop);
                continue;
            }
            u.error = a.ioctl_error;
        }
        if (u.backing.empty())
            u.backing = backing_name(names[i]);
        if (!found.unanswered)
            found.unanswered = u;
    }
    return found;
}

// Whether nothing but this run holds the image file open. A write lease is
// granted only then, and an attached loop device holds its backing file
// open, read-only or read-write, mounted or not, as does swap: where the lease
// is granted, no loop device and no swap reaches the file, and none needs
// to be asked. It is let go at once. Where leases cannot be had (another
// owner's file, a filesystem without them, leases turned off) nothing is
// proven and every loop device is asked.
bool held_by_none_but_us(const Target& t, const struct stat& target) {
    if (!S_ISREG(target.st_mode))
        return false;
    // An open by another process while the lease is held is told by SIGIO,
    // whose default would end the run: it is ignored meanwhile.
    struct sigaction ignore {
    }, before{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGIO, &ignore, &before);
    const bool granted = fcntl(t.fd, F_SETLEASE, F_WRLCK) == 0;
    if (granted)
        (void)fcntl(t.fd, F_SETLEASE, F_UNLCK);
    sigaction(SIGIO, &before, nullptr);
    return granted;
}

// An active swap file, by identity; the name is the kernel's, for the message.
struct SwapFile {
    std::string name;
    dev_t dev;
    ino_t ino;
};

// /proc/swaps shows a blank, a tab, a newline and a backslash in a name as
// a backslash and three octal digits.
std::string unescaped(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3' &&
            text[i + 2] >= '0' && text[i + 2] <= '7' && text[i + 3] >= '0' && text[i + 3] <= '7') {
            out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                     (text[i + 3] - '0'));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The files that are in use as swap. A name that cannot be looked at is
// passed over: the kernel refuses writes to an active swap file itself, so
// this only makes the refusal come early and say why.
std::vector<SwapFile> active_swap_files(const Settings& s) {
    std::vector<SwapFile> files;
    std::FILE* swaps = std::fopen("/proc/swaps", "re");
    if (swaps == nullptr) {
        if (errno == ENOENT)
            return files;  // no /proc, or a kernel without swap
        cannot_tell(s, "/proc/swaps", errno);
    }
    char line[PATH_MAX * 4 + 128];
    bool header = true;
    while (std::fgets(line, sizeof line, swaps) != nullptr) {
        if (header) {
            header = false;
            continue;
        }
        const std::string text = line;
        const std::size_t blank = text.find_first_of(" \t");
        if (blank == std::string::npos)
            continue;
        const std::size_t kind_at = text.find_first_not_of(" \t", blank);
        if (kind_at == std::string::npos || text.compare(kind_at, 4, "file") != 0)
            continue;
        const std::string name = unescaped(text.substr(0, blank));
        struct stat st {};
        if (stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            files.push_back({name, st.st_dev, st.st_ino});
    }
    std::fclose(swaps);
    return files;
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
    print_in_use_line(s);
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
        if (!swaps_read_) {
            swaps_ = active_swap_files(s_);
            swaps_read_ = true;
        }
        for (const SwapFile& swap : swaps_) {
            if (swap.dev != f.dev || swap.ino != f.ino)
                continue;
            if (f.relation != Relation::TARGET)
                refuse(s_, f.relation, swap.name);
            print_in_use_line(s_);
            fatal(s_, _("%s is in use as swap"), s_.device_name);
        }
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
        if (major(f.rdev) != LOOP_MAJOR)
            return;
        DeviceQuestion q;
        q.node = s_.device_name;
        q.rdev = f.rdev;
        q.ask_backing = true;
        q.fd = t_.fd;
        const DeviceAnswer a = ask_devices({q}).front();
        Unanswered u;
        u.node = q.node;
        if (!a.answered || a.open_error != 0) {
            u.error = a.answered ? a.open_error : a.error;
        } else {
            Loop loop;
            switch (asked_from(a.ioctl_error)) {
                case Asked::LOOP:
                    take_backing(&loop, a.lo_device, a.lo_inode, a.lo_rdevice);
                    if (loop.backing_rdev != 0)
                        add({true, loop.backing_rdev, 0, 0, below(f.relation)});
                    else
                        add({false, 0, loop.backing_dev, loop.backing_ino, below(f.relation)});
                    return;
                case Asked::UNBOUND:
                case Asked::NOT_A_LOOP:
                    return;
                case Asked::FAILED:
                    u.error = a.ioctl_error;
                    break;
            }
        }
        const std::string node = node_of(f.rdev);
        u.backing = node.starts_with("/dev/") ? backing_name(node.substr(5)) : "";
        refuse_unanswered(s_, u);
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
        DeviceQuestion q;
        q.node = node_of(f.rdev);
        if (q.node.empty())
            cannot_tell(s_, sys_dir(f.rdev), errno);
        q.rdev = f.rdev;
        q.flags = O_RDONLY | O_EXCL;
        const DeviceAnswer a = ask_devices({q}).front();
        if (a.answered && a.open_error == 0)
            return;
        if (a.answered && a.open_error == EBUSY)
            refuse(s_, f.relation, q.node);
        if (a.answered && a.open_error == ENXIO)
            return;  // gone: it holds nothing
        if (a.answered)
            cannot_tell(s_, q.node, a.open_error);
        Unanswered u;
        u.node = q.node;
        u.error = a.error;
        u.backing = major(f.rdev) == LOOP_MAJOR && q.node.starts_with("/dev/")
                        ? backing_name(q.node.substr(5))
                        : "";
        refuse_unanswered(s_, u);
    }

    const Settings& s_;
    const Target& t_;
    std::vector<Loop> loops_;
    std::vector<Found> found_;
    std::vector<dev_t> held_;  // partitions of the target, free while we hold it
    std::vector<SwapFile> swaps_;
    bool swaps_read_ = false;
};

// The mount table; where /etc/mtab is missing (a chroot, a small container)
// the kernel's own list of this process's mounts. nullptr when neither
// exists: the kernel's answers below still judge the target.
std::FILE* open_mount_table(const Settings& s) {
    for (const char* name : {"/etc/mtab", "/proc/self/mounts"}) {
        std::FILE* table = setmntent(name, "re");
        if (table != nullptr)
            return table;
        if (errno != ENOENT)
            cannot_tell(s, name, errno);
    }
    return nullptr;
}

}  // namespace

void refuse_if_mounted(const Settings& s, const Target& t) {
    std::FILE* table = open_mount_table(s);
    if (table == nullptr)
        return;
    const struct stat target = target_status(s, t);
    // A loop device that could not be asked is left to refuse_if_in_use.
    std::vector<Loop> loops;
    AttachedLoops attached;
    if (S_ISREG(target.st_mode) && !held_by_none_but_us(t, target))
        attached = attached_loops(s);
    for (const Loop& loop : attached.loops)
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
    if (held_by_none_but_us(t, target))
        return;  // no loop device and no swap holds it
    const AttachedLoops attached = attached_loops(s);
    Walk walk(s, t, attached.loops);
    if (S_ISBLK(target.st_mode))
        walk.add({true, target.st_rdev, 0, 0, Relation::TARGET});
    else
        walk.add({false, 0, target.st_dev, target.st_ino, Relation::TARGET});
    walk.run();
    attached.refuse_unless_all_answered(s);
}

void refuse_target_in_use(const Settings& s) {
    refuse(s, Relation::TARGET, "");
}

void print_in_use_line(const Settings& s) {
    std::fprintf(stderr, "%s: ", s.program_name);
    std::fprintf(stderr,
                 _("%s is apparently in use by the system; will not make a filesystem here!"),
                 s.device_name);
    std::fputc('\n', stderr);
}

}  // namespace volinit
