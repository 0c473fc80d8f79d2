// SPDX-License-Identifier: GPL-2.0-or-later
// The layout arithmetic, the settling of the block count, and the plan: the
// superblock's figures, the maps and the summary.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "volinit_support.h"

using namespace volinit;
using namespace volinit_tests;

namespace {

TEST(Layout, FiguresForSizesVersionsAndInodeRequests) {
    struct Case {
        std::int32_t blocks;
        bool version2;
        std::int32_t inodes;
        LayoutFigures want;
    };
    const Case cases[] = {
        {1440, false, 0, {480, 1, 1, 15, 19}},
        {10, false, 0, {32, 1, 1, 1, 5}},
        {10, true, 0, {16, 1, 1, 1, 5}},
        {65535, false, 0, {21856, 3, 8, 683, 696}},
        {65536, true, 0, {21856, 3, 8, 1366, 1379}},
        {1048576, true, 0, {65535, 8, 128, 4096, 4234}},
        {1440, false, 100, {128, 1, 1, 4, 8}},
        {1440, true, 100, {112, 1, 1, 7, 11}},
        {1440, false, -100, {65535, 8, 0, 2048, 2058}},
        {10, false, 1000, {1024, 1, 0, 32, 35}},
        // Inode counts at the edges of the bitmap blocks.
        {100000, true, 8176, {8176, 1, 13, 511, 527}},
        {100000, true, 8177, {8192, 2, 13, 512, 529}},
        // The largest version 2 layout.
        {503291902, true, 0, {65535, 8, 61429, 4096, 65535}},
        {503291903, true, 0, {65535, 8, 61430, 4096, 65536}},
    };
    for (const auto& c : cases) {
        auto f = compute_layout(c.blocks, c.version2 ? LAYOUT_V2 : LAYOUT_V1, c.inodes);
        std::string what = std::to_string(c.blocks) + (c.version2 ? " v2 -i " : " v1 -i ") +
                           std::to_string(c.inodes);
        EXPECT_EQ(f.ninodes, c.want.ninodes) << what;
        EXPECT_EQ(f.imap_blocks, c.want.imap_blocks) << what;
        EXPECT_EQ(f.zmap_blocks, c.want.zmap_blocks) << what;
        EXPECT_EQ(f.inode_blocks, c.want.inode_blocks) << what;
        EXPECT_EQ(f.firstdatazone, c.want.firstdatazone) << what;
    }
}

TEST(Layout, LargestBlockCountIsTheLastOneWhoseFieldsFit) {
    EXPECT_EQ(largest_block_count(LAYOUT_V1, 0), 65535);
    EXPECT_EQ(largest_block_count(LAYOUT_V2, 0), 503291902);
    // Fewer inodes leave room for more map blocks.
    for (std::int32_t inodes : {16, 1000, 65535, -100}) {
        std::int32_t largest = largest_block_count(LAYOUT_V2, inodes);
        EXPECT_LE(compute_layout(largest, LAYOUT_V2, inodes).firstdatazone, 65535u) << inodes;
        EXPECT_GT(compute_layout(largest + 1, LAYOUT_V2, inodes).firstdatazone, 65535u) << inodes;
    }
    EXPECT_EQ(largest_block_count(LAYOUT_V2, 16), 536895486);
}

TEST(Layout, SettlesTheBlockCount) {
    struct Case {
        const Layout* layout;
        std::int32_t operand;
        std::uint64_t measured;
        std::int32_t inodes;
        BlockCount::Verdict verdict;
        std::int32_t blocks;
    };
    const Case cases[] = {
        {&LAYOUT_V1, 1440, 99, 0, BlockCount::BUILD, 1440},
        {&LAYOUT_V1, 0, 1440, 0, BlockCount::BUILD, 1440},
        {&LAYOUT_V1, 0, 9, 0, BlockCount::TOO_FEW, 9},
        {&LAYOUT_V1, 10, 0, 0, BlockCount::BUILD, 10},
        {&LAYOUT_V1, 9, 0, 0, BlockCount::TOO_FEW, 9},
        {&LAYOUT_V1, -5, 0, 0, BlockCount::TOO_FEW, -5},
        // Version 1 cuts the count to its 16-bit field; version 2 refuses.
        {&LAYOUT_V1, 65536, 0, 0, BlockCount::BUILD, 65535},
        {&LAYOUT_V1, 0, std::uint64_t{1} << 40, 0, BlockCount::BUILD, 65535},
        {&LAYOUT_V2, 65536, 0, 0, BlockCount::BUILD, 65536},
        {&LAYOUT_V2, 503291902, 0, 0, BlockCount::BUILD, 503291902},
        {&LAYOUT_V2, 503291903, 0, 0, BlockCount::TOO_MANY, 503291903},
        {&LAYOUT_V2, 0, std::uint64_t{1} << 40, 0, BlockCount::TOO_MANY, INT32_MAX},
        {&LAYOUT_V2, 536895486, 0, 16, BlockCount::BUILD, 536895486},
    };
    for (const auto& c : cases) {
        Settings s;
        s.layout = c.layout;
        s.block_count = c.operand;
        s.requested_inodes = c.inodes;
        const BlockCount count = settle_block_count(s, c.measured);
        const std::string what = std::to_string(c.operand) + " " + std::to_string(c.measured);
        EXPECT_EQ(count.verdict, c.verdict) << what;
        EXPECT_EQ(count.blocks, c.blocks) << what;
        if (c.verdict == BlockCount::TOO_MANY) {
            EXPECT_EQ(count.largest, largest_block_count(*c.layout, c.inodes)) << what;
        }
    }
}

bool bit(const std::uint8_t* map, std::uint32_t n) {
    return (map[n / 8] >> (n % 8)) & 1;
}

// Set bits of the first map block, as runs "a-b".
std::string set_runs(const std::uint8_t* map, std::uint32_t bits) {
    std::string out;
    for (std::uint32_t n = 0; n < bits; ++n) {
        if (!bit(map, n))
            continue;
        std::uint32_t end = n;
        while (end + 1 < bits && bit(map, end + 1))
            ++end;
        out += (out.empty() ? "" : ",") + std::to_string(n) + "-" + std::to_string(end);
        n = end;
    }
    return out;
}

TEST(Layout, PlansTheSuperblockTheMapsAndTheSummary) {
    Planned p(1440, false);
    const SuperBlock s = p.super();
    EXPECT_EQ(s.s_ninodes.get(), 480);
    EXPECT_EQ(s.s_nzones.get(), 1440);
    EXPECT_EQ(s.s_imap_blocks.get(), 1);
    EXPECT_EQ(s.s_zmap_blocks.get(), 1);
    EXPECT_EQ(s.s_firstdatazone.get(), 19);
    EXPECT_EQ(s.s_log_zone_size.get(), 0);
    EXPECT_EQ(s.s_zones.get(), 0u);
    EXPECT_EQ(s.s_magic.get(), 0x138F);
    EXPECT_EQ(s.s_max_size.get(), 268966912u);
    EXPECT_EQ(s.s_state.get(), 1);
    EXPECT_EQ(p.summary,
              "480 inodes\n1440 blocks\nFirstdatazone=19 (19)\nZonesize=1024\n"
              "Maxsize=268966912\n\n");
    EXPECT_EQ(set_runs(p.v.tables.inode_map.get(), 8192), "0-0,481-8191");
    EXPECT_EQ(set_runs(p.v.tables.zone_map.get(), 8192), "0-0,1422-8191");
    for (std::uint32_t i = 0; i < p.v.tables.figures.inode_blocks * p.v.settings.block_size(); ++i)
        ASSERT_EQ(p.v.tables.inode_table[i], 0) << i;

    // A zone map over several blocks: the last data zone is bit 65536 - 1379.
    Planned q(65536, true);
    EXPECT_EQ(q.super().s_zones.get(), 65536u);
    EXPECT_EQ(q.super().s_nzones.get(), 0);
    EXPECT_EQ(q.super().s_magic.get(), 0x2478);
    EXPECT_EQ(q.super().s_max_size.get(), 0x7FFFFFFFu);
    EXPECT_EQ(set_runs(q.v.tables.zone_map.get(), 8 * 8192),
              "0-0," + std::to_string(65536 - 1379 + 1) + "-65535");

    // No room for data zones: no zone map at all, and the summary still prints.
    Planned r(10, false, 1000);
    EXPECT_EQ(r.super().s_zmap_blocks.get(), 0);
    EXPECT_EQ(r.summary,
              "1024 inodes\n10 blocks\nFirstdatazone=35 (35)\nZonesize=1024\n"
              "Maxsize=268966912\n\n");
}

}  // namespace
