// SPDX-License-Identifier: GPL-2.0-or-later
#include "devices.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "build_paths.h"
#include "files.h"
#include "process.h"

namespace sysforge::testing {

// Tells tests whether this machine can run them, and builds the loop devices and mounts they use.
// The checks return a reason as text, where an empty string means go ahead, and several build on
// one another: the volinit check starts from the loop scan, and so does attaching a device.
// LoopDevice and Mount come from factories that return nothing on failure, and afterwards each
// object owns one kernel resource that its destructor gives back. Moving such an object empties
// the source, so the release happens once.
std::string root_skip_reason() {
    if (::geteuid() != 0)
        return "needs root (loop devices, mounts)";
    return "";
}

std::string private_mount_skip_reason() {
    // Root comes first: without it the probe below would fail for lack of privilege and give a
    // misleading reason.
    if (std::string why = root_skip_reason(); !why.empty())
        return why;
    // Tries the real thing instead of inspecting the mount table: unshare must make the namespace,
    // set the propagation and run /bin/true, so exit status 0 shows that all three work here.
    ProcessResult probe =
        run("/usr/bin/unshare", {"--mount", "--propagation", "private", "/bin/true"});
    if (probe.exited && probe.status == 0)
        return "";
    return "no private mount namespace here (is / a mount point?): " + probe.err;
}

std::string mount_table_skip_reason() {
    struct stat st {};
    // stat follows symbolic links, so an /etc/mtab that points to a missing target counts as
    // absent too.
    if (::stat("/etc/mtab", &st) != 0)
        return std::string("no /etc/mtab here (") + std::strerror(errno) +
               "), as in a chroot or a minimal container";
    return "";
}

namespace {

// What the kernel names as the backing file of /sys/block/NAME; empty if none.
std::string backing_name(const std::string& name) {
    std::ifstream in("/sys/block/" + name + "/loop/backing_file");
    std::string text;
    // A device with nothing attached has no such file; the read then fails and the text stays
    // empty. getline also drops the newline that sysfs puts after the name.
    std::getline(in, text);
    return text;
}

// The first answer ASK gives for a loop device of /sys/block (by its name
// there, "loopN") that is not empty; empty when none gives one.
std::string first_loop_answer(const std::function<std::string(const std::string&)>& ask) {
    DIR* dir = ::opendir("/sys/block");
    // A directory that cannot be listed is itself an answer, so callers treat it as a reason and
    // not as "no loop devices".
    if (dir == nullptr)
        return std::string("/sys/block: ") + std::strerror(errno);
    std::string found;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // Each call overwrites the last answer, so when the loop runs out the string is empty
        // again, as callers expect.
        if (name.rfind("loop", 0) == 0 && !(found = ask(name)).empty())
            break;
    }
    ::closedir(dir);
    return found;
}

// The first attached loop device that cannot say what backs it, with why;
// empty when every one can.
std::string first_unanswering_loop() {
    return first_loop_answer([](const std::string& name) -> std::string {
        struct stat st {};
        // The loop directory exists in sysfs only while a file is attached; unattached devices
        // have nothing to tell and are passed over.
        if (::stat(("/sys/block/" + name + "/loop").c_str(), &st) != 0)
            return "";
        const std::string node = "/dev/" + name;
        int fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            loop_info64 info{};
            int r = ::ioctl(fd, LOOP_GET_STATUS64, &info);
            // Kept before close, which may change errno.
            int error = errno;
            ::close(fd);
            // ENXIO means that nothing is attached any more: the device went away after the check
            // above, which is no failure to answer.
            if (r != 0 && error != ENXIO)
                return node + ": " + std::strerror(error);
            return "";
        }
        if (errno != EACCES && errno != EPERM)
            return "";  // detached since the listing, or a node this system lacks
        // Only the kernel's name for the backing file is left to this user.
        const std::string backing = backing_name(name);
        const std::string deleted = " (deleted)";
        // The length test keeps the subtraction from wrapping below zero. For "/tmp/a.img
        // (deleted)", 20 characters with a 10-character suffix, the comparison starts at position
        // 10.
        if (backing.size() >= deleted.size() &&
            backing.compare(backing.size() - deleted.size(), deleted.size(), deleted) == 0)
            return node + " is backed by a deleted file";
        if (backing.empty() || ::stat(backing.c_str(), &st) != 0)
            return node + " is backed by " + backing + ", which this user cannot look up (" +
                   std::strerror(errno) + ")";
        return "";
    });
}

}  // namespace

std::string unanswering_loop_reason() {
    // A question to a loop device over a hung filesystem may never return: it
    // is asked on a thread left behind after the deadline.
    struct Answer {
        std::mutex lock;
        std::condition_variable done;
        bool given = false;
        std::string text;
    };
    // Shared ownership keeps the lock and the text alive for the detached thread when this
    // function has already returned at the deadline.
    auto answer = std::make_shared<Answer>();
    std::thread([answer] {
        // The scan runs before the lock is taken. wait_for must retake the lock to return, so a
        // scan that hung while holding it would defeat the deadline.
        std::string text = first_unanswering_loop();
        std::lock_guard<std::mutex> hold(answer->lock);
        answer->text = std::move(text);
        answer->given = true;
        answer->done.notify_all();
    }).detach();
    std::unique_lock<std::mutex> hold(answer->lock);
    // The predicate covers an answer given before the wait began as well as spurious wakeups. The
    // 5 seconds are for the whole scan, not for each device.
    if (!answer->done.wait_for(hold, std::chrono::seconds(5), [&] { return answer->given; }))
        return "a loop device of another job did not say within 5 s what backs it, so volinit "
               "would refuse any device";
    if (answer->text.empty())
        return "";
    return "a loop device of another job cannot say what backs it (" + answer->text +
           "), so volinit would refuse any device";
}

std::string loop_hidden_from_users_reason() {
    return first_loop_answer([](const std::string& name) -> std::string {
        const std::string backing = backing_name(name);
        if (backing.empty() || reachable_by_others(backing))
            return "";
        return "/dev/" + name + " is backed by " + backing +
               ", which an ordinary user cannot look up, so volinit run by one would "
               "refuse any target";
    });
}

std::string volinit_refusal_for_other_jobs() {
    std::string unanswering = unanswering_loop_reason();
    if (unanswering.empty())
        return "";
    TempDir dir;
    make_image(dir.file("probe.img"), 1440 * 1024);
    ProcessResult r = run(volinit_path(), {dir.file("probe.img")});
    if (r.exited && r.status == 0)
        return "";
    // Only a refusal with this wording is put down to the loop devices, so the match depends on
    // volinit's message text.
    if (r.err.find("cannot tell whether") == std::string::npos)
        return "";  // a refusal of its own, for the tests to show
    std::string said = r.err;
    while (!said.empty() && said.back() == '\n')
        said.pop_back();
    return unanswering + "; volinit refuses a plain image file for it: " + said;
}

std::optional<LoopDevice> LoopDevice::attach(const std::string& backing, std::string* why,
                                             bool read_only) {
    if (::geteuid() != 0) {
        *why = "loop devices need root";
        return std::nullopt;
    }
    // Asked before anything is opened, so a refusal here leaves nothing to release.
    if (std::string unanswering = unanswering_loop_reason(); !unanswering.empty()) {
        *why = unanswering;
        return std::nullopt;
    }
    int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
        *why = std::string("no /dev/loop-control: ") + std::strerror(errno);
        return std::nullopt;
    }
    // LOOP_CTL_GET_FREE names a free device without reserving it, so another process may take it
    // first. LOOP_CONFIGURE then fails with EBUSY and the next round asks for a new number; other
    // errors end the loop.
    for (int attempt = 0; attempt < 20; ++attempt) {
        int n = ::ioctl(control, LOOP_CTL_GET_FREE);
        if (n < 0) {
            *why = std::string("LOOP_CTL_GET_FREE: ") + std::strerror(errno);
            break;
        }
        std::string dev = "/dev/loop" + std::to_string(n);
        int loop = ::open(dev.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
        if (loop < 0) {
            *why = dev + ": " + std::strerror(errno);
            break;
        }
        int file = ::open(backing.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
        if (file < 0) {
            *why = backing + ": " + std::strerror(errno);
            ::close(loop);
            break;
        }
        // Zeroed fields mean offset 0 and no size limit, so the device covers the whole file.
        loop_config config{};
        config.fd = static_cast<__u32>(file);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (read_only ? LO_FLAGS_READ_ONLY : 0);
        int r = ::ioctl(loop, LOOP_CONFIGURE, &config);
        // Saved before the closes below, since the retry decision depends on it. The file
        // descriptor can be closed either way: an attached device holds its own reference to the
        // file.
        int saved = errno;
        ::close(file);
        if (r == 0) {
            ::close(control);
            // The descriptor stays open: autoclear then detaches the device when the
            // test ends, even when it crashes.
            return LoopDevice(dev, loop);
        }
        ::close(loop);
        if (saved != EBUSY) {
            errno = saved;
            *why = dev + ": LOOP_CONFIGURE: " + std::strerror(saved);
            break;
        }
    }
    ::close(control);
    return std::nullopt;
}

// Runs after the attach, so sysfs already names the file. The backing_ initializer reads path_,
// which must therefore stay declared before it; "/dev/loop3" gives "loop3".
LoopDevice::LoopDevice(std::string path, int fd)
    : path_(std::move(path)), fd_(fd), backing_(backing_name(path_.substr(path_.rfind('/') + 1))) {}

LoopDevice::LoopDevice(LoopDevice&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), backing_(std::move(other.backing_)) {
    other.path_.clear();
    // Marks the source as empty, so that its destructor does not detach the device now owned here.
    other.fd_ = -1;
}

LoopDevice::~LoopDevice() {
    if (fd_ < 0)
        return;
    ::ioctl(fd_, LOOP_CLR_FD);
    ::close(fd_);
    // The kernel detaches only when the last opener has gone. Until then the
    // device still holds its file, and a test that stops the file's FUSE
    // server next would leave other jobs a loop device that cannot answer.
    const std::string name = path_.substr(path_.rfind('/') + 1);
    // Waits at most 100 times 50 ms, about 5 seconds. It also ends when the device shows a
    // different file, since another job may have taken the number.
    for (int i = 0; i < 100 && !backing_.empty() && backing_name(name) == backing_; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

std::optional<Mount> Mount::make(const std::string& source, const std::string& fstype,
                                 std::string* why, const std::string& options) {
    if (::geteuid() != 0) {
        *why = "mounting needs root";
        return std::nullopt;
    }
    // A writable array, because mkdtemp replaces the X characters in place.
    char templ[] = "/tmp/sysforge-mnt-XXXXXX";
    if (::mkdtemp(templ) == nullptr) {
        *why = std::string("mkdtemp: ") + std::strerror(errno);
        return std::nullopt;
    }
    if (::mount(source.c_str(), templ, fstype.c_str(), 0,
                options.empty() ? nullptr : options.c_str()) != 0) {
        *why = "mount " + source + " (" + fstype + "): " + std::strerror(errno);
        ::rmdir(templ);
        return std::nullopt;
    }
    // Created only once the mount has succeeded, so the destructor never unmounts a directory that
    // was not mounted.
    Mount m;
    m.target_ = templ;
    return m;
}

Mount::Mount(Mount&& other) noexcept : target_(std::move(other.target_)) {
    other.target_.clear();
}

Mount::~Mount() {
    if (target_.empty())
        return;
    // A plain unmount fails while something still uses the filesystem; the lazy one then takes it
    // out of the tree at once and finishes when the last user has gone.
    if (::umount2(target_.c_str(), 0) != 0)
        ::umount2(target_.c_str(), MNT_DETACH);
    ::rmdir(target_.c_str());
}

}  // namespace sysforge::testing
