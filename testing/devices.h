// SPDX-License-Identifier: GPL-2.0-or-later
// Real block devices and filesystems for the tests that need root: loop
// devices over image files and mounts, each undone on destruction.
#pragma once

#include <optional>
#include <string>

namespace sysforge::testing {

// Why a root-only test cannot run here, or empty when it can.
std::string root_skip_reason();

// Why a test cannot mount in a private mount namespace (unshare --mount with
// private propagation) here, or empty when it can: besides root, "/" must be a
// mount point, which it is not in a plain chroot.
std::string private_mount_skip_reason();

// A loop device attached to a file; detached on destruction.
class LoopDevice {
  public:
    // Empty with *why filled when no loop device can be had.
    static std::optional<LoopDevice> attach(const std::string& backing, std::string* why,
                                            bool read_only = false);
    LoopDevice(LoopDevice&& other) noexcept;
    LoopDevice& operator=(LoopDevice&&) = delete;
    ~LoopDevice();
    const std::string& path() const { return path_; }

  private:
    LoopDevice(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
    std::string path_;
    int fd_ = -1;
};

// A filesystem mounted on a fresh directory; unmounted on destruction.
class Mount {
  public:
    static std::optional<Mount> make(const std::string& source, const std::string& fstype,
                                     std::string* why, const std::string& options = "");
    Mount(Mount&& other) noexcept;
    Mount& operator=(Mount&&) = delete;
    ~Mount();
    const std::string& target() const { return target_; }

  private:
    Mount() = default;
    std::string target_;
};

}  // namespace sysforge::testing
