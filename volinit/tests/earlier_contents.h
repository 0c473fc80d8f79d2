// SPDX-License-Identifier: GPL-2.0-or-later
// What a target may hold before volinit runs on it: filesystems, volumes and
// partition tables made by the system's own tools on an image file, and the
// marks libblkid reports for them (as wipefs lists them).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace earlier_contents {

struct EarlierContent {
    const char* name;
    std::uint64_t bytes;  // the image size the tool is given
    const char* type;     // the type libblkid must report for it
    // The tool that makes it on the image ("@" in args), with its standard
    // input; none for the contents made another way (iso9660, lvm, minix).
    const char* tool = nullptr;
    std::vector<std::string> args = {};
    const char* input = "";
};

// Every kind the tests put on a target before volinit: ext4, btrfs, xfs, ...
const std::vector<EarlierContent>& earlier_contents();
const EarlierContent& earlier_content(const std::string& name);

// Makes the content on the existing image (which keeps its size). Empty on
// success; otherwise why not, with *missing set when a tool is not installed
// or the test cannot have what it needs (root, a loop device), which is a
// skip rather than a failure.
std::string make_earlier_content(const EarlierContent& content, const std::string& image,
                                 const std::string& work_dir, bool* missing);

// The same within a test: skips it when a tool or a right is missing, fails
// it when the tool fails. The caller goes on unless IsSkipped() or HasFailure().
void plant_earlier_content(const std::string& name, const std::string& image,
                           const std::string& work_dir);

// One mark as libblkid places it.
struct Mark {
    std::string type;
    std::uint64_t offset = 0, length = 0;
    bool operator==(const Mark&) const = default;
};

// Every mark on the image, each backup behind its primary too: what
// `wipefs --all --no-act --force` would erase, in its order. *failure tells
// why wipefs could not answer.
std::vector<Mark> marks_on(const std::string& image, std::string* failure);

}  // namespace earlier_contents
