// SPDX-License-Identifier: GPL-2.0-or-later
#include "state_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "emulator.h"

namespace emu {

// Appends 4096-byte chunks until read returns 0, so no size is needed beforehand. An empty file
// yields an empty string, which callers can tell from nullopt.
std::optional<std::string> read_whole_file(const std::string& path) {
    int fd = real::open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = real::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            real::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    real::close(fd);
    return text;
}

bool replace_file(const std::string& path, const std::string& text) {
    // The pid keeps two processes from sharing a temporary, and the common directory keeps the
    // rename within one file system.
    const std::string temp = path + ".new." + std::to_string(::getpid());
    int fd = real::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = real::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 would otherwise repeat forever; done stays short and marks the failure.
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    bool written = done == text.size();
    // Close can report a delayed write error, so it must come before the rename.
    if (real::close(fd) != 0)
        written = false;
    if (!written || std::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace emu
