// SPDX-License-Identifier: GPL-2.0-or-later
// The FUSE server of testing/eio_fuse, run for a test: a file whose reads
// fail where the test says, or whose server the test stops or kills.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "volinit_support.h"

namespace volinit_tests {

// A running eio_fuse mounted on a fresh directory; unmounted and stopped on
// destruction, whatever the test did.
class FuseDisk {
  public:
    static std::unique_ptr<FuseDisk> start(const st::TempDir& dir, const std::string& backing,
                                           const std::string& options, std::string* why) {
#ifdef EIO_FUSE_PROCESSOR
        *why = "eio_fuse is not built (no libfuse3 for " EIO_FUSE_PROCESSOR " found)";
        return nullptr;
#endif
        if (std::string reason = st::root_skip_reason(); !reason.empty()) {
            *why = reason;
            return nullptr;
        }
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            *why = "no usable /dev/fuse";
            return nullptr;
        }
        std::unique_ptr<FuseDisk> disk(new FuseDisk);
        disk->mount_point_ = dir.file("fuse");
        disk->log_ = dir.file("fuse.log");
        ::mkdir(disk->mount_point_.c_str(), 0700);
        struct stat backing_stat {};
        ::stat(backing.c_str(), &backing_stat);
        std::string all_options = "backing=" + backing + (options.empty() ? "" : "," + options);
        pid_t pid = ::fork();
        if (pid == 0) {
            int log = ::open(disk->log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(log, 1);
            ::dup2(log, 2);
            ::execl(EIO_FUSE_PATH, "eio_fuse", "-o", all_options.c_str(),
                    disk->mount_point_.c_str(), "-f", "-s", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        disk->pid_ = pid;
        for (int i = 0; i < 100; ++i) {
            struct stat st {};
            if (::stat(disk->file().c_str(), &st) == 0 && st.st_size == backing_stat.st_size)
                return disk;
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                disk->pid_ = -1;
                *why = "eio_fuse could not mount: " + st::read_file(disk->log_);
                return nullptr;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        *why = "eio_fuse did not come up: " + st::read_file(disk->log_);
        return nullptr;
    }

    ~FuseDisk() {
        ::umount2(mount_point_.c_str(), MNT_DETACH);
        if (pid_ <= 0)
            return;
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_)
                return;
            if (i == 40)
                ::kill(pid_, SIGTERM);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

    std::string file() const { return mount_point_ + "/disk"; }
    // The server's process, for a test that stops or kills it.
    pid_t pid() const { return pid_; }

  private:
    FuseDisk() = default;
    std::string mount_point_;
    std::string log_;
    pid_t pid_ = -1;
};

}  // namespace volinit_tests
