// SPDX-License-Identifier: GPL-2.0-or-later
// lineconf-restore: applies the lines of the configuration file, or those for
// the ports named, each by one run of lineconf. A failing line is told with
// its place and lineconf's own words, and the lines after it still run.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lineconf.h"
#include "persist.h"

namespace {

using namespace lineconf_persist;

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
    Invocation invocation =
        read_invocation(argc, argv, "usage: lineconf-restore [-f file] [port ...]\n");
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
        ChildResult result = run_lineconf(args, false);
        pass_on(place, result.err);
        if (!result.exited || result.status != 0) {
            if (result.err.empty())
                pass_on(place, describe_end(result));
            failed = true;
        }
    }
    for (std::size_t i = 0; i < ports.size(); ++i)
        if (!port_has_line[i])
            std::fprintf(stderr, "lineconf-restore: %s has no line for %s\n", file.c_str(),
                         ports[i].c_str());
    lineconf::end_program(failed ? lineconf::EXIT_FAILED : lineconf::EXIT_DONE);
}
