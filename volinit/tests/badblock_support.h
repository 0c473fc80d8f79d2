// SPDX-License-Identifier: GPL-2.0-or-later
// What the bad-block tests share: the summary a run prints before the bad
// blocks, and the bad-block file as the independent reader sees it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "minix_reader.h"

namespace badblock_tests {

namespace st = sysforge::testing;

// The five summary lines and the empty line, from the image's own fields.
inline std::string summary_of(const st::MinixImage& image) {
    return std::to_string(image.s_ninodes) + " inodes\n" + std::to_string(image.zone_count) +
           " blocks\nFirstdatazone=" + std::to_string(image.s_firstdatazone) + " (" +
           std::to_string(image.s_firstdatazone) +
           ")\nZonesize=1024\nMaxsize=" + std::to_string(image.s_max_size) + "\n\n";
}

// What a scan printed after the summary: its progress reports and count.
inline std::string after_summary(const std::string& out, const st::MinixImage& image) {
    const std::string summary = summary_of(image);
    EXPECT_TRUE(out.starts_with(summary)) << out;
    return out.starts_with(summary) ? out.substr(summary.size()) : out;
}

// The position of the first progress report in text ("N ..."), or 0.
inline unsigned first_report(const std::string& text) {
    return static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, 10));
}

// Reads the image, fails the test on any inconsistency, and returns it.
inline st::MinixImage checked_image(const std::string& path) {
    st::MinixImage image = st::read_minix_image(path);
    EXPECT_TRUE(image.readable) << path;
    EXPECT_TRUE(image.problems.empty()) << st::describe_problems(image);
    return image;
}

// The zones the bad-block file owns, in file order; empty when it is not in use.
inline std::vector<std::uint32_t> bad_zones_of(const st::MinixImage& image) {
    const st::MinixInode& inode = image.inode(2);
    return inode.in_use() ? inode.data_zones : std::vector<std::uint32_t>{};
}

inline std::vector<std::uint32_t> zone_range(std::uint32_t first, std::uint32_t count,
                                             std::uint32_t step = 1) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t i = 0; i < count; ++i)
        out.push_back(first + i * step);
    return out;
}

inline std::string numbers_text(const std::vector<std::uint32_t>& zones) {
    std::string text;
    for (auto z : zones)
        text += std::to_string(z) + "\n";
    return text;
}

}  // namespace badblock_tests
