// SPDX-License-Identifier: GPL-2.0-or-later
// Runs a program as a real process and captures its streams and status.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sysforge::testing {

struct ProcessResult {
    std::string out;
    std::string err;
    bool exited = false;  // ended through exit(); otherwise by a signal
    int status = -1;      // exit status when exited
    int signal = 0;       // terminating signal otherwise
    bool timed_out = false;
};

struct ProcessOptions {
    std::string program;                     // path of the executable
    std::vector<std::string> argv;           // argv[0] included; empty means {program}
    std::map<std::string, std::string> env;  // added to (or replacing) the inherited environment
    std::vector<std::string> unset_env;
    std::string input;         // standard input
    std::string cwd;           // empty: inherit
    std::optional<uid_t> uid;  // drop to this user before exec
    std::optional<gid_t> gid;
    bool pty = false;             // standard output on a pseudo-terminal (for progress lines)
    std::vector<int> closed_fds;  // closed in the child just before exec (0, 1 or 2)
    int timeout_seconds = 120;
};

// Runs the program and waits for it. The environment gets LC_ALL=C and TZ=UTC
// unless the options say otherwise, so texts and times are fixed.
ProcessResult run_process(const ProcessOptions& options);

// For a child forked by hand: replaces it with program as run_process would
// start it, with the calling process's environment. Returns only on failure.
void exec_program(std::string program, std::vector<std::string> argv);

// The words that start program from another program's command line: in a
// cross build, a program built for the target goes through the emulator,
// which then gives it argv0 as its name when one is given (a shell's
// exec -a would name the emulator).
std::vector<std::string> target_command(const std::string& program, const std::string& argv0 = "");

// Convenience: program with arguments (argv[0] = program).
ProcessResult run(const std::string& program, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env = {});

// Readable one-line account of a result for assertion messages.
std::string describe(const ProcessResult& result);

}  // namespace sysforge::testing
