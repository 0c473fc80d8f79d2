// SPDX-License-Identifier: GPL-2.0-or-later
// Questions to block devices that may never be answered. Opening a loop
// device waits for its lock while another process sets it up or tears it
// down, and asking what backs it asks the backing file's filesystem, which may
// be a FUSE server that hangs or a network filesystem that is gone. So the
// questions are asked by a child process, each with a deadline: a thread
// stuck in the kernel would keep the run from ending, a child is left behind.
#include <fcntl.h>
#include <linux/loop.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "volinit.h"

namespace volinit {

namespace {

// What the child sends back for one question; plain bytes through a pipe.
struct Reply {
    int open_error;   // 0: opened, and found to be the device asked for
    int ioctl_error;  // LOOP_GET_STATUS64's, when it was asked
    std::uint64_t lo_device;
    std::uint64_t lo_inode;
    std::uint64_t lo_rdevice;
};

Reply ask(const DeviceQuestion& q) {
    Reply r{};
    const int fd =
        q.fd >= 0 ? q.fd : open(q.node.c_str(), q.flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        r.open_error = errno;
        return r;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != q.rdev) {
        r.open_error = ENODEV;
    } else if (q.ask_backing) {
        loop_info64 info{};
        if (ioctl(fd, LOOP_GET_STATUS64, &info) != 0) {
            r.ioctl_error = errno;
        } else {
            r.lo_device = info.lo_device;
            r.lo_inode = info.lo_inode;
            r.lo_rdevice = info.lo_rdevice;
        }
    }
    if (fd != q.fd)
        close(fd);
    return r;
}

[[noreturn]] void answer_from(const std::vector<DeviceQuestion>& questions, std::size_t first,
                              int out) {
    // Nothing of the run's stays open here but what is asked: a child stuck
    // in the kernel would otherwise hold the image's lock or the device's
    // claim after the run.
    int keep = -1;
    for (std::size_t i = first; i < questions.size(); ++i)
        keep = questions[i].fd >= 0 ? questions[i].fd : keep;
    const auto low = static_cast<unsigned>(keep >= 0 && keep < out ? keep : out);
    const auto high = static_cast<unsigned>(keep > out ? keep : out);
    if (low > 3)
        close_range(3, low - 1, 0);
    if (high > low + 1)
        close_range(low + 1, high - 1, 0);
    close_range(high + 1, ~0U, 0);
    signal(SIGPIPE, SIG_DFL);
    for (std::size_t i = first; i < questions.size(); ++i) {
        const Reply r = ask(questions[i]);
        if (write(out, &r, sizeof r) != static_cast<ssize_t>(sizeof r))
            _exit(1);
    }
    _exit(0);
}

std::int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// Reads one reply before the deadline; false when none came.
bool read_reply(int in, Reply* r) {
    const std::int64_t deadline = now_ms() + QUESTION_DEADLINE_MS;
    std::size_t got = 0;
    auto* bytes = reinterpret_cast<char*>(r);
    while (got < sizeof *r) {
        const std::int64_t left = deadline - now_ms();
        if (left <= 0)
            return false;
        pollfd p{in, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        const ssize_t n = read(in, bytes + got, sizeof *r - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

DeviceAnswer answer_of(const Reply& r) {
    DeviceAnswer a;
    a.answered = true;
    a.open_error = r.open_error;
    a.ioctl_error = r.ioctl_error;
    a.lo_device = r.lo_device;
    a.lo_inode = r.lo_inode;
    a.lo_rdevice = r.lo_rdevice;
    return a;
}

}  // namespace

std::vector<DeviceAnswer> ask_devices(const std::vector<DeviceQuestion>& questions) {
    std::vector<DeviceAnswer> answers(questions.size());
    std::size_t next = 0;
    int error = 0;  // why the questions left could not be asked
    while (next < questions.size()) {
        int pipe_fds[2];
        if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
            error = errno;
            break;
        }
        const pid_t child = fork();
        if (child < 0) {
            error = errno;
            close(pipe_fds[0]);
            close(pipe_fds[1]);
            break;
        }
        if (child == 0)
            answer_from(questions, next, pipe_fds[1]);
        close(pipe_fds[1]);
        Reply r{};
        while (next < questions.size() && read_reply(pipe_fds[0], &r))
            answers[next++] = answer_of(r);
        close(pipe_fds[0]);
        const bool stuck = next < questions.size();
        if (stuck) {
            // The question it hangs on stays unanswered; the rest are asked
            // again by a new child.
            answers[next].error = ETIMEDOUT;
            kill(child, SIGKILL);
            ++next;
        }
        // A child stuck in an uninterruptible wait is not waited for; once
        // the run ends it is someone else's to reap.
        int status;
        (void)waitpid(child, &status, stuck ? WNOHANG : 0);
    }
    for (std::size_t i = next; i < questions.size(); ++i)
        answers[i].error = error;
    return answers;
}

}  // namespace volinit
