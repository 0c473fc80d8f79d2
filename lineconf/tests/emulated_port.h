// SPDX-License-Identifier: GPL-2.0-or-later
// An emulated serial port for end-to-end tests: its state file, the emulation
// configuration, and lineconf run against it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "build_paths.h"
#include "emulation.h"
#include "files.h"
#include "process.h"

namespace lineconf_tests {

namespace st = sysforge::testing;

using Fields = std::map<std::string, std::string>;

// How the reports show interrupt 9: the PC's kernel stores its line 2 as 9, so
// there people read 9 as 2; elsewhere 9 is another line and shows as itself.
#if defined(__i386__) || defined(__x86_64__)
inline const std::string SHOWN_NINE = "2";
#else
inline const std::string SHOWN_NINE = "9";
#endif

// A 16550A at 0x3f8, interrupt 4, base 115200, no flags, as a kernel reports it.
inline Fields standard_port() {
    return {{"type", "4"},
            {"line", "0"},
            {"port", "1016"},
            {"irq", "4"},
            {"flags", "0"},
            {"xmit_fifo_size", "16"},
            {"baud_base", "115200"},
            {"close_delay", "50"},
            {"closing_wait", "3000"},
            {"custom_divisor", "0"}};
}

class EmulatedPort {
  public:
    explicit EmulatedPort(const Fields& fields = standard_port(),
                          std::map<std::string, std::string> params = {},
                          std::string path = "/dev/ttyS7")
        : emu_(dir_.path()), path_(std::move(path)) {
        set_state(fields);
        params["state"] = state_path();
        params["data"] = data_path();
        emu_.add_device(path_, "serial", params);
    }

    const std::string& path() const { return path_; }
    std::string state_path() const { return dir_.file("port.state"); }
    // What went out on the line.
    std::string data_path() const { return dir_.file("port.data"); }
    st::Emulation& emulation() { return emu_; }
    const st::TempDir& dir() const { return dir_; }

    void set_state(const Fields& fields) {
        std::string text;
        for (const auto& [k, v] : fields)
            text += k + "=" + v + "\n";
        st::write_file(state_path(), text);
    }

    // Every field as the emulated driver holds it now.
    Fields state() const {
        Fields out;
        std::string text = st::read_file(state_path());
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            std::string line = text.substr(pos, end - pos);
            pos = end + 1;
            auto eq = line.find('=');
            if (eq != std::string::npos)
                out[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return out;
    }
    std::string field(const std::string& name) const {
        auto s = state();
        auto it = s.find(name);
        return it == s.end() ? "0" : it->second;
    }
    long long number(const std::string& name) const { return std::stoll(field(name), nullptr, 0); }

    st::ProcessResult run(const std::vector<std::string>& args) {
        return st::run(st::lineconf_path(), args, emu_.env());
    }
    // With more to the run than arguments: another user, descriptors closed.
    st::ProcessResult run(const std::vector<std::string>& args, st::ProcessOptions options) {
        options.program = st::lineconf_path();
        options.argv = {options.program};
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        options.env = emu_.env();
        return st::run_process(options);
    }
    // Lets a run as an ordinary user read and replace the port's files (the
    // state, the line's data, the call log): the folder and what is in it.
    void share_with_users() {
        int fd = ::open(data_path().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd >= 0)
            ::close(fd);
        ::chmod(dir_.path().c_str(), 0777);
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
            ::chmod(entry.path().c_str(), 0666);
    }
    std::vector<std::string> log_lines() const { return emu_.log_lines(); }
    // The ioctl lines of the log, without the device path.
    std::vector<std::string> ioctls() const {
        std::vector<std::string> out;
        std::string prefix = "ioctl " + path_ + " ";
        for (const auto& line : emu_.log_lines())
            if (line.rfind(prefix, 0) == 0)
                out.push_back(line.substr(prefix.size()));
        return out;
    }

  private:
    st::TempDir dir_;
    st::Emulation emu_;
    std::string path_;
};

inline void expect_result(const st::ProcessResult& r, int status, const std::string& out,
                          const std::string& err) {
    EXPECT_TRUE(r.exited) << st::describe(r);
    EXPECT_EQ(r.status, status) << st::describe(r);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, err);
}

}  // namespace lineconf_tests
