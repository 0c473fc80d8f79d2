// SPDX-License-Identifier: GPL-2.0-or-later
// The configuration file's lines and words, port identity, the installed
// paths, and the command line both helpers take.
#include "persist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lineconf.h"

namespace lineconf_persist {

namespace {

// The newline is left out on purpose: split_words treats it as the end of the line and not as a
// gap between words.
bool is_separator(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::vector<std::string> split_words(const std::string& line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_separator(line[i]))
            ++i;
        std::size_t start = i;
        // A newline ends a word just as a separator does, but i stays on it so that the check
        // below can stop the outer loop; text after the first newline is never read.
        while (i < line.size() && !is_separator(line[i]) && line[i] != '\n')
            ++i;
        // Blanks at the end of a line leave i equal to start. Without this test they would add an
        // empty word, and the look at words[0][0] below counts on every word having a character.
        if (i > start)
            words.push_back(line.substr(start, i - start));
        if (i < line.size() && line[i] == '\n')
            break;
    }
    // A '#' makes a comment only as the first character of the first word: "  # old" gives no
    // words, while "irq 5 #x" gives three.
    if (!words.empty() && words[0][0] == '#')
        words.clear();
    return words;
}

std::vector<ConfigLine> split_lines(const std::string& bytes) {
    std::vector<ConfigLine> lines;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t end = bytes.find('\n', pos);
        // The newline stays with its line, so joining the texts gives the input back byte for
        // byte. "a\nb" becomes "a\n" and "b", and an empty input gives no lines.
        end = end == std::string::npos ? bytes.size() : end + 1;
        ConfigLine line;
        line.text = bytes.substr(pos, end - pos);
        line.words = split_words(line.text);
        // Taken before the push, so the first line is number 1.
        line.number = lines.size() + 1;
        lines.push_back(std::move(line));
        pos = end;
    }
    return lines;
}

bool read_whole_file(const std::string& path, std::string& bytes, int& err, struct stat* st) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // errno is saved before anything else runs; in the later failures close could change it.
        err = errno;
        return false;
    }
    // Asking the open descriptor, and not the path, makes st describe the very file whose bytes
    // are read, even if another one takes its name meanwhile.
    if (st != nullptr && ::fstat(fd, st) != 0) {
        err = errno;
        ::close(fd);
        return false;
    }
    // A failed open or fstat leaves the caller's bytes as they were, while a failed read leaves
    // the part read so far, so bytes count only when the result is true.
    bytes.clear();
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            err = errno;
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

bool same_port(const std::string& a, const std::string& b) {
    struct stat sa {};
    struct stat sb {};
    // With either path out of reach there is nothing to compare but the names, so they have to be
    // spelled alike.
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0)
        return a == b;
    // stat follows links, and two nodes with one device number lead to the same port, so a link or
    // a second node counts as the same port.
    if (S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode))
        return sa.st_rdev == sb.st_rdev;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool path_missing(const std::string& path) {
    struct stat st {};
    // Other failures, such as a directory that may not be searched, do not count as missing. errno
    // is looked at only once stat has failed, since success does not set it.
    return ::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

std::string own_directory() {
    char buf[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return "";
    std::string path(buf, static_cast<std::size_t>(n));
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::string lineconf_program() {
    std::string dir = own_directory();
    // The main program is looked for beside the running helper; the built-in path serves only when
    // that directory is unknown.
    return dir.empty() ? LINECONF_FALLBACK_PROGRAM : dir + "/lineconf";
}

std::string default_config_path() {
    std::string dir = own_directory();
    if (dir.empty())
        return LINECONF_FALLBACK_CONFIG;
    std::size_t slash = dir.rfind('/');
    // The last directory is dropped: "/usr/local/sbin" gives "/usr/local" and so
    // /usr/local/etc/lineconf.conf, while "/sbin" gives an empty prefix and "/usr/sbin" gives
    // "/usr", both of which read /etc.
    std::string prefix = dir.substr(0, slash);
    // As GNU installations place it: the system's own programs in /usr read /etc.
    if (prefix.empty() || prefix == "/usr")
        return "/etc/lineconf.conf";
    return prefix + "/etc/lineconf.conf";
}

namespace {

[[noreturn]] void show_version(const char* invoked) {
    const char* name = invoked != nullptr && *invoked != '\0' ? invoked : "lineconf-persist";
    if (const char* slash = std::strrchr(name, '/'))
        name = slash + 1;
    std::printf("%s from sysforge-%s\n", name, SYSFORGE_VERSION);
    lineconf::end_program(lineconf::EXIT_DONE);
}

}  // namespace

Invocation read_invocation(int argc, char** argv, const char* usage_line, const char* own_letters,
                           const char* help) {
    lineconf::keep_standard_descriptors_taken();
    Invocation invocation;
    invocation.file = default_config_path();
    const char* invoked = argc > 0 ? argv[0] : nullptr;
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0)
        show_version(invoked);
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        // The usage line, less its "usage: " prefix, as the help's first line.
        std::printf("Usage: %s", usage_line + std::strlen("usage: "));
        // The first "%s" in the help is replaced by the default path as plain text, so other
        // percent signs print unchanged.
        std::string text = help;
        if (std::size_t at = text.find("%s"); at != std::string::npos)
            text.replace(at, 2, invocation.file);
        std::fputs(text.c_str(), stdout);
        lineconf::end_program(lineconf::EXIT_DONE);
    }
    const std::string letters = std::string("f:vV") + own_letters;
    int option;
    while ((option = ::getopt(argc, argv, letters.c_str())) != -1) {
        if (option == 'f') {
            invocation.file = optarg;
        } else if (option == 'v') {
            invocation.verbose = true;
        } else if (option == 'V') {
            show_version(invoked);
        } else if (option != '?' && option != ':') {
            // The helper's own letters are gathered in the order given, repeats included, for the
            // caller to interpret; an argument to one of them is not kept.
            invocation.own += static_cast<char>(option);
        } else {
            std::fputs(usage_line, stderr);
            lineconf::end_program(lineconf::EXIT_FAILED);
        }
    }
    invocation.ports.assign(argv + optind, argv + argc);
    return invocation;
}

}  // namespace lineconf_persist
