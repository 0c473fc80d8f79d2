// SPDX-License-Identifier: GPL-2.0-or-later
// What lineconf-restore and lineconf-save share: the configuration file's
// lines and words, which paths name the same port, where the file and
// lineconf are, and the command line both take.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <vector>

namespace lineconf_persist {

struct ConfigLine {
    std::string text;                // the line's bytes, its newline included
    std::vector<std::string> words;  // empty for a blank line or a comment
    std::size_t number = 0;          // counted from 1
};

// Splits a file into lines; the texts joined give the file back byte for byte.
std::vector<ConfigLine> split_lines(const std::string& bytes);
std::vector<std::string> split_words(const std::string& line);

// The whole file, or false with err set; *st (when given) is what the open
// file is.
bool read_whole_file(const std::string& path, std::string& bytes, int& err,
                     struct stat* st = nullptr);

// Two paths name the same port when they lead to one character device (by
// device number) or one file; a path that leads nowhere matches only itself.
bool same_port(const std::string& a, const std::string& b);

// ENOENT or ENOTDIR from stat: nothing is there.
bool path_missing(const std::string& path);

// The directory of this program, from the kernel (empty when unknown).
std::string own_directory();
// lineconf, installed beside the helpers.
std::string lineconf_program();
// PREFIX/etc/lineconf.conf for helpers installed in PREFIX/sbin; /etc for /usr.
std::string default_config_path();

// The command line both helpers take: [-v] [-f file] [port ...], and the
// letters of the helper's own options. Prints the usage line and ends with
// status 1 on an unknown option; --help (the usage line, then help, whose %s
// is the default file) or --version as the one argument, and -V, print on
// standard output and end with status 0. Takes the standard descriptors
// first (on /dev/null where the caller closed them), so nothing the helper
// opens later becomes one of them.
struct Invocation {
    std::string file;
    std::vector<std::string> ports;
    bool verbose = false;  // -v: what was done, port by port
    std::string own;       // the helper's own option letters given
};
Invocation read_invocation(int argc, char** argv, const char* usage_line, const char* own_letters,
                           const char* help);

}  // namespace lineconf_persist
