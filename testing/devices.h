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

// Why a test of what volinit does with a mount table cannot run here, or
// empty when it can: a chroot or a minimal container has no /etc/mtab.
std::string mount_table_skip_reason();

// Why volinit cannot be expected to take a block device here, or empty when
// it can: it asks every attached loop device what backs it, and stops when
// one cannot say (its backing file on a filesystem whose server died, or, for
// an ordinary user, a name it cannot look up). Those may be other jobs' loop
// devices; this one asks them as volinit would, each within a deadline.
std::string unanswering_loop_reason();

// Why volinit run by an ordinary user would refuse any target here, or empty:
// a loop device is backed by a file such a user cannot look up. For root's
// tests that run volinit as another user.
std::string loop_hidden_from_users_reason();

// Why volinit refuses even a plain image file here, for want of an answer
// from a loop device of another job, or empty when it does not: the reason
// above, confirmed by volinit's refusal of a scratch image. Tests that need
// volinit to take a target skip on it (see answering_loops.cpp).
std::string volinit_refusal_for_other_jobs();

// A loop device attached to a file; detached on destruction. It is not
// attached where a loop device of another job cannot say what backs it
// (unanswering_loop_reason), since volinit would then refuse every device.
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
    LoopDevice(std::string path, int fd);
    std::string path_;
    int fd_ = -1;
    std::string backing_;  // the kernel's name for the backing file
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
