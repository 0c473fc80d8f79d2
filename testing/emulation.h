// SPDX-License-Identifier: GPL-2.0-or-later
// A configuration of the emulation layer (testing/emulator/) and the
// environment that loads it into a program under test.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace sysforge::testing {

// The configuration file is rewritten by every change, so it always holds
// what the object holds and env() only reads. Each object has files of its
// own, so two configurations in one directory do not overwrite each other.
class Emulation {
  public:
    explicit Emulation(const std::string& directory);
    // Adds "device PATH kind=KIND key=value ...". A block device brings
    // "loops none" with it: the machine's block devices are not listed.
    void add_device(const std::string& path, const std::string& kind,
                    const std::map<std::string, std::string>& params = {});
    // Adds a free configuration line (for example "uname release=2.4.20").
    void add_line(const std::string& line);
    // The environment for run_process that loads the layer with this configuration.
    std::map<std::string, std::string> env() const;
    std::string log() const;  // the call log so far
    std::vector<std::string> log_lines() const;

  private:
    void write_config() const;
    std::string config_;
    std::string log_;
    std::vector<std::string> lines_;
};

}  // namespace sysforge::testing
