// SPDX-License-Identifier: GPL-2.0-or-later
// Test support shared by every program's tests: real processes, temporary
// directories, loop devices, mounts and the emulation layer's configuration.
#pragma once

#include <sys/types.h>

#include <cstdint>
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

// Convenience: program with arguments (argv[0] = program).
ProcessResult run(const std::string& program, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env = {});

// Readable one-line account of a result for assertion messages.
std::string describe(const ProcessResult& result);

// A fresh directory under $TMPDIR, removed with everything in it on destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Whole-file helpers; they abort the test on failure.
std::string read_file(const std::string& path);
std::vector<std::uint8_t> read_bytes(const std::string& path);
void write_file(const std::string& path, const std::string& contents);
void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes);
// A file of exactly size bytes, every byte = fill (0 makes it sparse).
void make_image(const std::string& path, std::uint64_t size, std::uint8_t fill = 0);
// A file of size bytes filled with a repeating, position-dependent pattern.
void make_pattern_image(const std::string& path, std::uint64_t size);
std::uint8_t pattern_byte(std::uint64_t offset);

// Why a root-only test cannot run here, or empty when it can.
std::string root_skip_reason();

// A loop device attached to a file; detached on destruction.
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
    LoopDevice(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
    std::string path_;
    int fd_ = -1;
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

// Builds a configuration for the emulation layer and the environment that
// loads it into a program under test.
class Emulation {
  public:
    explicit Emulation(const std::string& directory);
    // Adds "device PATH kind=KIND key=value ...".
    void add_device(const std::string& path, const std::string& kind,
                    const std::map<std::string, std::string>& params = {});
    // Adds a free configuration line (for example "uname release=2.4.20").
    void add_line(const std::string& line);
    // Writes the configuration and returns the environment for run_process.
    std::map<std::string, std::string> env() const;
    const std::string& log_path() const { return log_; }
    std::string log() const;  // the call log so far
    std::vector<std::string> log_lines() const;
    std::string config_path() const { return config_; }

  private:
    std::string config_;
    std::string log_;
    std::vector<std::string> lines_;
};

// Paths of the built programs and of the emulation library.
std::string volinit_path();
std::string discbrand_path();
std::string lineconf_path();
std::string emulator_library_path();
std::string source_dir();
// The build's message catalogues, laid out as LANG/LC_MESSAGES/sysforge.mo.
std::string catalogue_dir();

}  // namespace sysforge::testing
