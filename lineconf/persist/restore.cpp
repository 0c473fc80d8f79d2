// SPDX-License-Identifier: GPL-2.0-or-later
// lineconf-restore: applies the lines of the configuration file, or those for
// the ports named, each by one run of lineconf. A failing line is told with
// its place and lineconf's own words, and the lines after it still run.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lineconf.h"
#include "persist.h"

namespace {

using namespace lineconf_persist;

struct ChildResult {
    bool exited = false;
    int status = -1;
    int signal = 0;
    std::string err;
};

void close_quietly(int fd) {
    if (fd >= 0)
        ::close(fd);
}

// Runs lineconf with these arguments (an argument vector, no shell). Its
// standard error is caught; its standard output goes to ours.
ChildResult run_lineconf(const std::vector<std::string>& args) {
    ChildResult result;
    std::string program = lineconf_program();
    int err_pipe[2] = {-1, -1};
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        result.err = std::string("cannot make a pipe: ") + std::strerror(errno) + "\n";
        return result;
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("lineconf"));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(err_pipe[1], 2);
        ::execv(program.c_str(), argv.data());
        std::string text = "cannot run " + program + ": " + std::strerror(errno) + "\n";
        ssize_t ignored = ::write(2, text.data(), text.size());
        (void)ignored;
        // The forked copy must not flush the parent's buffered output as it ends.
        ::_exit(127);
    }
    int fork_errno = errno;
    close_quietly(err_pipe[1]);
    if (pid < 0) {
        close_quietly(err_pipe[0]);
        result.err = std::string("cannot start lineconf: ") + std::strerror(fork_errno) + "\n";
        return result;
    }
    for (;;) {
        char buf[4096];
        ssize_t n = ::read(err_pipe[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        result.err.append(buf, static_cast<std::size_t>(n));
    }
    close_quietly(err_pipe[0]);

    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(wstatus)) {
        result.exited = true;
        result.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        result.signal = WTERMSIG(wstatus);
    }
    return result;
}

// "exited with status 3" / "was killed by signal 9" for a child that failed
// without a word of its own.
std::string describe_end(const ChildResult& result) {
    if (result.exited)
        return "lineconf exited with status " + std::to_string(result.status);
    if (result.signal != 0)
        return "lineconf was killed by signal " + std::to_string(result.signal);
    return "lineconf did not run";
}

// Every line of lineconf's complaint, each with the line's place before it.
void pass_on(const std::string& place, const std::string& text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::fprintf(stderr, "%s: %.*s\n", place.c_str(), static_cast<int>(end - pos),
                     text.data() + pos);
        pos = end + 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    Invocation invocation = read_invocation(
        argc, argv, "usage: lineconf-restore [-uv] [-f file] [port ...]\n", "u",
        "Puts back the serial port settings kept in the file, each line by one run of\n"
        "lineconf: every line, or only the lines for the ports named (by any of their\n"
        "names). A failing line is told with its place; the others still run.\n"
        "\n"
        "  -f FILE        the file (default %s)\n"
        "  -v             say, line by line, what was applied\n"
        "  -u             started by the udev rule for a port the kernel added: a port\n"
        "                 the file has no line for is passed over without a word\n"
        "  --help         show this help and exit\n"
        "  -V, --version  show the version and exit\n"
        "Exit status: 0 every line applied, 1 a line or the file failed.\n"
        "See lineconf-restore(8) and lineconf.conf(5).\n");
    // The rule runs the restore for every port that appears; most have no
    // line, which is no news to anyone.
    const bool from_udev = invocation.own.find('u') != std::string::npos;
    const std::string& file = invocation.file;
    std::vector<std::string>& ports = invocation.ports;
    std::vector<bool> port_has_line(ports.size(), false);

    std::string bytes;
    int err = 0;
    struct stat st {};
    if (!read_whole_file(file, bytes, err, &st)) {
        std::fprintf(stderr, "lineconf-restore: %s: %s\n", file.c_str(), std::strerror(err));
        lineconf::end_program(lineconf::EXIT_FAILED);
    }
    // Run by root (by udev), the file's words reach the driver with root's
    // rights, and a wrong port or interrupt can hang the machine: only root
    // may have written them.
    if (::geteuid() == 0 && (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
        std::fprintf(stderr,
                     "lineconf-restore: %s: not applied: it can be changed by others than root\n",
                     file.c_str());
        lineconf::end_program(lineconf::EXIT_FAILED);
    }

    bool failed = false;
    for (const ConfigLine& line : split_lines(bytes)) {
        if (line.words.empty())
            continue;
        const std::string& device = line.words[0];
        std::string place = file + ":" + std::to_string(line.number);
        if (device[0] != '/') {
            // With ports named, a line that names no port is none of theirs.
            if (ports.empty()) {
                std::fprintf(stderr, "%s: %s is not the path of a device\n", place.c_str(),
                             device.c_str());
                failed = true;
            }
            continue;
        }
        if (!ports.empty()) {
            bool wanted = false;
            for (std::size_t i = 0; i < ports.size(); ++i)
                if (same_port(device, ports[i])) {
                    port_has_line[i] = true;
                    wanted = true;
                }
            if (!wanted)
                continue;
        }
        if (path_missing(device)) {
            std::fprintf(stderr, "%s: %s does not exist; skipped\n", place.c_str(), device.c_str());
            continue;
        }
        if (line.words.size() == 1) {
            std::fprintf(stderr, "%s: no settings follow %s\n", place.c_str(), device.c_str());
            failed = true;
            continue;
        }
        // After "--" no word of the file can be taken for an option of lineconf.
        std::vector<std::string> args{"--"};
        args.insert(args.end(), line.words.begin(), line.words.end());
        std::fflush(stdout);
        ChildResult result = run_lineconf(args);
        pass_on(place, result.err);
        if (!result.exited || result.status != 0) {
            if (result.err.empty())
                pass_on(place, describe_end(result));
            failed = true;
        } else if (invocation.verbose) {
            std::string applied;
            for (const std::string& w : line.words)
                applied += (applied.empty() ? "" : " ") + w;
            std::printf("%s: applied %s\n", place.c_str(), applied.c_str());
            std::fflush(stdout);
        }
    }
    for (std::size_t i = 0; i < ports.size(); ++i)
        if (!port_has_line[i] && !from_udev)
            std::fprintf(stderr, "lineconf-restore: %s has no line for %s\n", file.c_str(),
                         ports[i].c_str());
    lineconf::end_program(failed ? lineconf::EXIT_FAILED : lineconf::EXIT_DONE);
}
