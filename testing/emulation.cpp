// SPDX-License-Identifier: GPL-2.0-or-later
#include "emulation.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>

#include "build_paths.h"
#include "files.h"

namespace sysforge::testing {

namespace {

// Builds the emulator's configuration as a list of lines, and the environment that points a
// program at it. Each change goes through the list and then rewrites the whole file, so a program
// started afterwards sees all lines added so far. The log is read back from disk on each call.
std::string file_stem(const std::string& directory) {
    static std::atomic<unsigned> made{0};
    return directory + "/emulation-" + std::to_string(++made);
}

}  // namespace

Emulation::Emulation(const std::string& directory) {
    const std::string stem = file_stem(directory);
    config_ = stem + ".conf";
    log_ = stem + ".log";
    lines_.push_back("log " + log_);
    // Written at once, so the file exists even if no device is ever added.
    write_config();
}

void Emulation::write_config() const {
    std::string text;
    for (const auto& l : lines_)
        text += l + "\n";
    write_file(config_, text);
}

void Emulation::add_device(const std::string& path, const std::string& kind,
                           const std::map<std::string, std::string>& params) {
    std::string line = "device " + path + " kind=" + kind;
    // The map yields parameters sorted by key: image=a.img comes before size=512, whatever order
    // the caller used.
    for (const auto& [k, v] : params)
        line += " " + k + "=" + v;
    // A test of an emulated disk is not a test of the loop devices other
    // jobs on the machine hold.
    if (kind == "block" && std::find(lines_.begin(), lines_.end(), "loops none") == lines_.end())
        lines_.push_back("loops none");
    // Also writes out the "loops none" line pushed above.
    add_line(line);
}

void Emulation::add_line(const std::string& line) {
    lines_.push_back(line);
    write_config();
}

std::map<std::string, std::string> Emulation::env() const {
    std::map<std::string, std::string> env;
    env["SYSFORGE_EMULATION"] = config_;
    env["LD_PRELOAD"] = emulator_library_path();
    // Lets a program built with AddressSanitizer start although the preloaded library comes before
    // its runtime.
    env["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0";
    return env;
}

std::string Emulation::log() const {
    std::ifstream in(log_, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> Emulation::log_lines() const {
    std::vector<std::string> out;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

}  // namespace sysforge::testing
