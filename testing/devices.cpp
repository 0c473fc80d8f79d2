// SPDX-License-Identifier: GPL-2.0-or-later
#include "devices.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "process.h"

namespace sysforge::testing {

// Sets up loop devices and mounts for tests that run as root, and undoes them in destructors. The
// factories attach and make report failure by filling *why and returning an empty optional. A
// moved-from object holds descriptor -1 or an empty target, which its destructor takes as nothing
// to undo, so each device or mount is released once.
std::string root_skip_reason() {
    if (::geteuid() != 0)
        return "needs root (loop devices, mounts)";
    return "";
}

std::string private_mount_skip_reason() {
    if (std::string why = root_skip_reason(); !why.empty())
        return why;
    // Running the real command is the check: it fails where unshare cannot make the mounts
    // private, and its stderr then becomes part of the reason.
    ProcessResult probe =
        run("/usr/bin/unshare", {"--mount", "--propagation", "private", "/bin/true"});
    if (probe.exited && probe.status == 0)
        return "";
    return "no private mount namespace here (is / a mount point?): " + probe.err;
}

std::optional<LoopDevice> LoopDevice::attach(const std::string& backing, std::string* why,
                                             bool read_only) {
    if (::geteuid() != 0) {
        *why = "loop devices need root";
        return std::nullopt;
    }
    int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
        *why = std::string("no /dev/loop-control: ") + std::strerror(errno);
        return std::nullopt;
    }
    // Another process can claim the free number between LOOP_CTL_GET_FREE and LOOP_CONFIGURE. That
    // shows as EBUSY, the one failure that asks for a new number and tries again; the others leave
    // the loop.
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
        loop_config config{};
        config.fd = static_cast<__u32>(file);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (read_only ? LO_FLAGS_READ_ONLY : 0);
        int r = ::ioctl(loop, LOOP_CONFIGURE, &config);
        // Saved first because close may change errno. The backing descriptor can go either way:
        // once configured, the loop device holds its own reference to the file.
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

LoopDevice::LoopDevice(LoopDevice&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_) {
    other.path_.clear();
    // Moving an int only copies it. Without this reset the source's destructor would detach and
    // close the device that the new object now owns.
    other.fd_ = -1;
}

LoopDevice::~LoopDevice() {
    if (fd_ < 0)
        return;
    ::ioctl(fd_, LOOP_CLR_FD);
    ::close(fd_);
}

std::optional<Mount> Mount::make(const std::string& source, const std::string& fstype,
                                 std::string* why, const std::string& options) {
    if (::geteuid() != 0) {
        *why = "mounting needs root";
        return std::nullopt;
    }
    // mkdtemp replaces the X's in place, so this must be a writable array; afterwards it holds the
    // real directory name.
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
    Mount m;
    m.target_ = templ;
    return m;
}

Mount::Mount(Mount&& other) noexcept : target_(std::move(other.target_)) {
    // A moved-from string has no guaranteed value, so it is emptied explicitly for the
    // destructor's test.
    other.target_.clear();
}

Mount::~Mount() {
    if (target_.empty())
        return;
    // A plain unmount fails while something still uses the filesystem. MNT_DETACH then takes it
    // out of the tree at once and finishes when the last user is gone, so rmdir finds a bare
    // directory.
    if (::umount2(target_.c_str(), 0) != 0)
        ::umount2(target_.c_str(), MNT_DETACH);
    ::rmdir(target_.c_str());
}

}  // namespace sysforge::testing
