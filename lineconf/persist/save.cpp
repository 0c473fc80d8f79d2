// SPDX-License-Identifier: GPL-2.0-or-later
// lineconf-save: writes ports' current settings into the configuration file,
// each as the line lineconf -G prints and the words that line cannot carry,
// keeping every other line as it was. The new file is written beside the old
// one, flushed, and renamed over it, so the old file stays whole until the
// new one is complete. Saves take turns: each holds a lock from before it
// reads the file until after the rename, so two saves of different ports
// both keep their lines.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lineconf.h"
#include "persist.h"
#include "serial_driver.h"

namespace {

using namespace lineconf_persist;

// A path the file can hold as one word, and that stays the same port from
// any working directory.
bool writable_path(const std::string& path) {
    if (path.empty() || path[0] != '/')
        return false;
    return std::none_of(path.begin(), path.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    });
}

// The ports of the serial core whose UART type the kernel knows (type 0 is
// unknown), as their device nodes.
std::vector<std::string> known_ports() {
    std::vector<std::string> ports;
    DIR* dir = ::opendir("/sys/class/tty");
    if (dir == nullptr)
        return ports;
    while (const dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name[0] == '.')
            continue;
        std::string text;
        int err = 0;
        if (!read_whole_file("/sys/class/tty/" + name + "/type", text, err))
            continue;
        if (std::strtol(text.c_str(), nullptr, 10) == 0)
            continue;
        std::string node = "/dev/" + name;
        if (!path_missing(node))
            ports.push_back(node);
    }
    ::closedir(dir);
    std::sort(ports.begin(), ports.end(), [](const std::string& a, const std::string& b) {
        return ::strverscmp(a.c_str(), b.c_str()) < 0;
    });
    return ports;
}

// The line that gives back every setting of the report, read from the port
// through lineconf's own rows. Empty with *why set when the port cannot be read.
std::string settings_line(const std::string& device, std::string* why) {
    lineconf::DevicePort port(device.c_str());
    if (!port.is_open()) {
        *why =
            lineconf::system_fault_text(lineconf::system_fault(device.c_str(), port.open_error()));
        return "";
    }
    serial_struct record{};
    if (lineconf::Verdict v = lineconf::read_serial_record(port, record); !v.ok()) {
        *why = lineconf::system_fault_text(v);
        return "";
    }
    // The RS-485 record where the driver has one; the question changes nothing.
    serial_rs485 rs485{};
    bool has_rs485 = port.ask_rs485() == 0;
    if (has_rs485 && port.get_rs485(&rs485) < 0) {
        *why = lineconf::system_fault_text(lineconf::system_fault("Cannot get serial info", errno));
        return "";
    }
    const serial_rs485* kept_rs485 = has_rs485 ? &rs485 : nullptr;
    return lineconf::saved_settings_line(device.c_str(), record, kept_rs485) + "\n";
}

// The lock file beside the configuration file, held from before the file is
// read until the program ends; removed as it is let go, so nothing stays
// beside the file. Empty while none is held.
std::string held_lock;

constexpr int LOCK_WAIT_SECONDS = 5;

[[noreturn]] void end_save(int status) {
    if (!held_lock.empty())
        ::unlink(held_lock.c_str());
    lineconf::end_program(status);
}

double seconds_now() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Takes the lock for the file: ".NAME.lock" in the folder of the file a link
// leads to. A save that finds it held waits for its turn, for a few seconds at
// most; the descriptor stays open (and the lock held) until the program ends.
void lock_the_file(const std::string& file) {
    char resolved[PATH_MAX];
    std::string target = ::realpath(file.c_str(), resolved) != nullptr ? resolved : file;
    std::size_t slash = target.rfind('/');
    std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string lock = folder + "." + base + ".lock";
    double deadline = seconds_now() + LOCK_WAIT_SECONDS;
    for (;;) {
        int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            std::fprintf(stderr, "lineconf-save: cannot lock %s: %s\n", lock.c_str(),
                         std::strerror(errno));
            end_save(lineconf::EXIT_FAILED);
        }
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) {
                std::fprintf(stderr, "lineconf-save: cannot lock %s: %s\n", lock.c_str(),
                             std::strerror(errno));
                end_save(lineconf::EXIT_FAILED);
            }
            if (seconds_now() >= deadline) {
                std::fprintf(stderr,
                             "lineconf-save: %s is being saved by another process (it holds "
                             "%s); nothing saved\n",
                             file.c_str(), lock.c_str());
                end_save(lineconf::EXIT_FAILED);
            }
            timespec pause{0, 10 * 1000 * 1000};
            ::nanosleep(&pause, nullptr);
        }
        // The save before us removes the file as it lets go: a lock on a file
        // no longer at that name is a lock the next save would not see.
        struct stat held {};
        struct stat there {};
        if (::fstat(fd, &held) == 0 && ::lstat(lock.c_str(), &there) == 0 &&
            held.st_dev == there.st_dev && held.st_ino == there.st_ino) {
            held_lock = lock;
            return;
        }
        ::close(fd);
    }
}

[[noreturn]] void cannot_write(const std::string& file, const std::string& temp, int err) {
    if (!temp.empty())
        ::unlink(temp.c_str());
    std::fprintf(stderr, "lineconf-save: cannot write %s: %s\n", file.c_str(), std::strerror(err));
    end_save(lineconf::EXIT_FAILED);
}

bool write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Replaces the file with these bytes through a temporary file in its folder,
// with the old file's owner and mode. A link is followed: the file it leads
// to is the one replaced.
void replace_file(const std::string& file, const std::string& bytes) {
    std::string target = file;
    struct stat old {};
    bool existed = ::lstat(file.c_str(), &old) == 0;
    if (existed && S_ISLNK(old.st_mode)) {
        char resolved[PATH_MAX];
        if (::realpath(file.c_str(), resolved) == nullptr)
            cannot_write(file, "", errno);
        target = resolved;
        existed = ::stat(target.c_str(), &old) == 0;
    }
    std::size_t slash = target.rfind('/');
    std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string temp = folder + "." + base + ".XXXXXX";

    // An interrupt from the keyboard or a stop request waits until the old
    // file is either untouched or replaced; only SIGKILL can leave the
    // temporary file behind, and never a broken file.
    sigset_t stops, previous;
    sigemptyset(&stops);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&stops, s);
    sigprocmask(SIG_BLOCK, &stops, &previous);

    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        cannot_write(file, "", errno);
    temp = name.data();
    mode_t mode = existed ? old.st_mode & 07777 : 0644;
    if (existed && ::fchown(fd, old.st_uid, old.st_gid) != 0) {
        int e = errno;
        ::close(fd);
        cannot_write(file, temp, e);
    }
    if (::fchmod(fd, mode) != 0 || !write_all(fd, bytes) || ::fsync(fd) != 0) {
        int e = errno;
        ::close(fd);
        cannot_write(file, temp, e);
    }
    if (::close(fd) != 0)
        cannot_write(file, temp, errno);
    if (::rename(temp.c_str(), target.c_str()) != 0)
        cannot_write(file, temp, errno);
    // The rename itself reaches the disk with the folder.
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    Invocation invocation = read_invocation(
        argc, argv, "usage: lineconf-save [-v] [-f file] [port ...]\n", "",
        "Keeps serial ports' current settings in the file, one line a port, as lineconf -G\n"
        "prints it and the words that line leaves out, for lineconf-restore to put back.\n"
        "With no port named, every port of the serial core whose UART type is known.\n"
        "Every other line of the file stays as it was.\n"
        "\n"
        "  -f FILE        the file (default %s)\n"
        "  -v             say, port by port, what was saved\n"
        "  --help         show this help and exit\n"
        "  -V, --version  show the version and exit\n"
        "Exit status: 0 every port saved, 1 a port or the file failed.\n"
        "See lineconf-save(8) and lineconf.conf(5).\n");
    const std::string& file = invocation.file;
    std::vector<std::string>& ports = invocation.ports;
    bool failed = false;
    if (ports.empty()) {
        ports = known_ports();
        if (ports.empty()) {
            std::fputs("lineconf-save: no serial port of a known UART type; nothing saved\n",
                       stderr);
            end_save(lineconf::EXIT_DONE);
        }
    }
    lock_the_file(file);

    std::string bytes;
    int err = 0;
    if (!read_whole_file(file, bytes, err) && err != ENOENT) {
        std::fprintf(stderr, "lineconf-save: %s: %s\n", file.c_str(), std::strerror(err));
        end_save(lineconf::EXIT_FAILED);
    }
    std::vector<ConfigLine> lines = split_lines(bytes);
    std::vector<bool> dropped(lines.size(), false);
    std::string appended;
    bool saved_any = false;
    std::vector<std::string> saved;  // each line saved, for -v

    for (const std::string& port : ports) {
        if (!writable_path(port)) {
            std::fprintf(stderr,
                         "lineconf-save: %s: not saved: a port is named by an absolute "
                         "path without blanks\n",
                         port.c_str());
            failed = true;
            continue;
        }
        // The port's first line keeps its place and its own name of the port.
        std::size_t first = lines.size();
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (!dropped[i] && !lines[i].words.empty() && lines[i].words[0][0] == '/' &&
                same_port(lines[i].words[0], port)) {
                first = i;
                break;
            }
        std::string device = first < lines.size() ? lines[first].words[0] : port;
        std::string why;
        std::string line = settings_line(device, &why);
        if (line.empty()) {
            std::fprintf(stderr, "lineconf-save: %s: not saved: %s\n", port.c_str(), why.c_str());
            failed = true;
            continue;
        }
        saved_any = true;
        saved.push_back(line);
        if (first == lines.size()) {
            appended += line;
            continue;
        }
        lines[first].text = line;
        // A later line for the same port would undo the saved one at a restore.
        for (std::size_t i = first + 1; i < lines.size(); ++i)
            if (!lines[i].words.empty() && lines[i].words[0][0] == '/' &&
                same_port(lines[i].words[0], port))
                dropped[i] = true;
    }
    if (!saved_any)
        end_save(lineconf::EXIT_FAILED);

    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (!dropped[i])
            out += lines[i].text;
    if (!appended.empty() && !out.empty() && out.back() != '\n')
        out += '\n';
    out += appended;
    replace_file(file, out);
    // Told once the file holds them.
    if (invocation.verbose)
        for (const std::string& line : saved)
            std::printf("%s: saved %s", file.c_str(), line.c_str());
    end_save(failed ? lineconf::EXIT_FAILED : lineconf::EXIT_DONE);
}
