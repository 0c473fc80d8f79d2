// SPDX-License-Identifier: GPL-2.0-or-later
// Temporary directories and whole-file helpers: the images, lists and state
// files a test prepares and reads back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sysforge::testing {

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

// Whether every folder on the way to path lets other users through.
bool reachable_by_others(const std::string& path);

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

}  // namespace sysforge::testing
