// SPDX-License-Identifier: GPL-2.0-or-later
// What the end-to-end tests of volinit share.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "build_paths.h"
#include "minix_reader.h"
#include "process.h"

namespace core_tests {

namespace st = sysforge::testing;

// Supplies the expected texts, the way to start volinit and the image checks that the end-to-end
// tests have in common. A test usually passes its arguments to run_volinit, compares the streams
// with USAGE or summary, and then gives the image as read back to expect_consistent. The texts are
// compared whole, so a change to volinit's wording has to be made here as well.
inline const std::string USAGE =
    "volinit (sysforge-2.12)\n"
    "Usage: volinit [-c | -l filename] [-nXX] [-iXX] /dev/name [blocks]\n";

inline st::ProcessResult run_volinit(const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& env = {},
                                     const std::string& cwd = "") {
    st::ProcessOptions o;
    o.program = st::volinit_path();
    // The child gets argv[0] from here, and volinit names itself by it, so the expected messages
    // begin with "volinit". Callers pass just the words after it.
    o.argv.push_back("volinit");
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = env;
    o.cwd = cwd;
    return st::run_process(o);
}

// The first data zone is printed twice, the second time in brackets. The largest file size depends
// on the version alone: 2^31 - 1 for version 2.
inline std::string summary(long inodes, long blocks, long first_data_zone, bool version2) {
    return std::to_string(inodes) + " inodes\n" + std::to_string(blocks) + " blocks\n" +
           "Firstdatazone=" + std::to_string(first_data_zone) + " (" +
           std::to_string(first_data_zone) +
           ")\nZonesize=1024\nMaxsize=" + (version2 ? "2147483647" : "268966912") + "\n\n";
}

// Byte ranges [first, end) that a run may write.
using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Every byte outside the ranges is as it was; the first few differences are reported.
inline void expect_untouched_outside(const std::vector<std::uint8_t>& before,
                                     const std::vector<std::uint8_t>& after,
                                     const Ranges& written) {
    // Different sizes end the check at once, since the loop below indexes both vectors by the same
    // position.
    ASSERT_EQ(before.size(), after.size());
    int reported = 0;
    // Stops after five differences, so that an image overwritten throughout does not flood the
    // report.
    for (std::size_t i = 0; i < before.size() && reported < 5; ++i) {
        bool allowed = false;
        for (const auto& [first, end] : written)
            allowed = allowed || (i >= first && i < end);
        if (!allowed && before[i] != after[i]) {
            ADD_FAILURE() << "byte " << i << " changed from " << int(before[i]) << " to "
                          << int(after[i]);
            ++reported;
        }
    }
}

// Both checks let the test go on after a failure, and the second prints the problems the reader
// found.
inline void expect_consistent(const st::MinixImage& image) {
    EXPECT_TRUE(image.readable);
    EXPECT_TRUE(image.problems.empty()) << st::describe_problems(image);
}

}  // namespace core_tests
