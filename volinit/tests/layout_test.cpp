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

// Worked out by hand from the areas' sizes: a map block holds block size * 8
// bits, a table block block size / 32 (version 1) or / 64 inodes, and the
// first data zone must stay at or below 65535 (and, where the default inode
// count is made to fit, below the block count).
TEST(Layout, FiguresForEachLayoutSizeAndInodeRequest) {
    struct Case {
        const Layout* layout;
        std::int32_t blocks;
        std::int32_t inodes;
        LayoutFigures want;
    };
    const Case cases[] = {
        {&LAYOUT_V1, 1440, 0, {480, 1, 1, 15, 19}},
        {&LAYOUT_V1, 10, 0, {32, 1, 1, 1, 5}},
        {&LAYOUT_V2, 10, 0, {16, 1, 1, 1, 5}},
        {&LAYOUT_V1, 65535, 0, {21856, 3, 8, 683, 696}},
        {&LAYOUT_V2, 65536, 0, {21856, 3, 8, 1366, 1379}},
        {&LAYOUT_V2, 1048576, 0, {65535, 8, 128, 4096, 4234}},
        {&LAYOUT_V1, 1440, 100, {128, 1, 1, 4, 8}},
        {&LAYOUT_V2, 1440, 100, {112, 1, 1, 7, 11}},
        {&LAYOUT_V1, 1440, -100, {65535, 8, 0, 2048, 2058}},
        {&LAYOUT_V1, 10, 1000, {1024, 1, 0, 32, 35}},
        // Inode counts at the edges of the bitmap blocks.
        {&LAYOUT_V2, 100000, 8176, {8176, 1, 13, 511, 527}},
        {&LAYOUT_V2, 100000, 8177, {8192, 2, 13, 512, 529}},
        // The largest version 2 layout.
        {&LAYOUT_V2, 503291902, 0, {65535, 8, 61429, 4096, 65535}},
        {&LAYOUT_V2, 503291903, 0, {65535, 8, 61430, 4096, 65536}},
        {&LAYOUT_V3_1024, 10, 0, {16, 1, 1, 1, 5}},
        {&LAYOUT_V3_1024, 65536, 0, {21856, 3, 8, 1366, 1379}},
        {&LAYOUT_V3_1024, 65536, 100, {112, 1, 8, 7, 18}},
        {&LAYOUT_V3_1024, 65536, 1046464, {1046464, 128, 1, 65404, 65535}},  // one data zone left
        // 64 GiB: blocks / 3 inodes do not fit; the table takes the room left.
        {&LAYOUT_V3_1024, 67108864, 0, {915776, 112, 8185, 57236, 65535}},
        {&LAYOUT_V3_1024, 536895486, 0, {16, 1, 65531, 1, 65535}},  // the largest: one table block
        {&LAYOUT_V3_2048, 65536, 0, {21856, 2, 4, 683, 691}},
        {&LAYOUT_V3_2048, 1048576, 2091008, {2091008, 128, 61, 65344, 65535}},
        {&LAYOUT_V3_2048, 33554432, 0, {2027648, 124, 2045, 63364, 65535}},
        {&LAYOUT_V3_2048, 1073725438, 0, {32, 1, 65531, 1, 65535}},
        {&LAYOUT_V3_4096, 10, 0, {64, 1, 1, 1, 5}},
        {&LAYOUT_V3_4096, 10, 320, {320, 1, 1, 5, 9}},
        {&LAYOUT_V3_4096, 65536, 100, {128, 1, 2, 2, 7}},
        {&LAYOUT_V3_4096, 262144, 0, {87424, 3, 8, 1366, 1379}},
        {&LAYOUT_V3_4096, 16777216, 0, {4153280, 127, 511, 64895, 65535}},
        {&LAYOUT_V3_4096, 2147385342, 0, {64, 1, 65531, 1, 65535}},
    };
    for (const auto& c : cases) {
        auto f = compute_layout(c.blocks, *c.layout, c.inodes);
        std::string what = std::string(c.layout->name) + " " + std::to_string(c.blocks) + " -i " +
                           std::to_string(c.inodes);
        EXPECT_EQ(f.ninodes, c.want.ninodes) << what;
        EXPECT_EQ(f.imap_blocks, c.want.imap_blocks) << what;
        EXPECT_EQ(f.zmap_blocks, c.want.zmap_blocks) << what;
        EXPECT_EQ(f.inode_blocks, c.want.inode_blocks) << what;
        EXPECT_EQ(f.firstdatazone, c.want.firstdatazone) << what;
    }
}

TEST(Layout, LargestBlockCountIsTheLastOneWhoseFieldsFit) {
    struct Largest {
        const Layout* layout;
        std::int32_t largest;
        std::uint64_t bad_blocks;  // what the bad-block file can hold
    };
    // Version 3: one more block needs a 65532nd zone map block beside the
    // inode map and one table block: the first data zone would be 65536.
    const Largest largest[] = {
        {&LAYOUT_V1, 65535, 262663},            // 7 + 512 + 512 * 512
        {&LAYOUT_V2, 503291902, 65799},         // 7 + 256 + 256 * 256
        {&LAYOUT_V3_1024, 536895486, 65799},    // 7 + 256 + 256 * 256
        {&LAYOUT_V3_2048, 1073725438, 262663},  // 7 + 512 + 512 * 512
        {&LAYOUT_V3_4096, 2147385342, 524287},  // 2147483647 / 4096: the file's size must fit
    };
    for (const auto& c : largest) {
        SCOPED_TRACE(c.layout->name);
        EXPECT_EQ(largest_block_count(*c.layout, 0), c.largest);
        EXPECT_EQ(c.layout->bad_block_capacity, c.bad_blocks);
        // Bad-block file of the largest size: its i_size in 32 bits, and, in
        // version 2 and 3, the zones it takes within the allocator's bound.
        EXPECT_LE(c.bad_blocks * c.layout->block_size, 0x7FFFFFFFu);
        if (c.layout != &LAYOUT_V1) {
            EXPECT_LE(zones_taken(*c.layout, c.bad_blocks),
                      static_cast<std::uint32_t>(c.layout->most_zones_taken));
        }
    }
    // Fewer inodes leave room for more map blocks.
    for (std::int32_t inodes : {16, 1000, 65535, -100}) {
        std::int32_t largest = largest_block_count(LAYOUT_V2, inodes);
        EXPECT_LE(compute_layout(largest, LAYOUT_V2, inodes).firstdatazone, 65535u) << inodes;
        EXPECT_GT(compute_layout(largest + 1, LAYOUT_V2, inodes).firstdatazone, 65535u) << inodes;
    }
    EXPECT_EQ(largest_block_count(LAYOUT_V2, 16), 536895486);

    struct Most {
        const Layout* layout;
        std::int32_t blocks;
        std::uint32_t most;
    };
    const Most most[] = {
        {&LAYOUT_V3_1024, 10, 80},  // the first data zone below 10 leaves 5 table blocks
        {&LAYOUT_V3_1024, 65536, 1046464}, {&LAYOUT_V3_2048, 1048576, 2091008},
        {&LAYOUT_V3_4096, 10, 320},        {&LAYOUT_V3_4096, 65536, 4185856},
        {&LAYOUT_V3_4096, 2147385342, 64},
    };
    for (const auto& c : most)
        EXPECT_EQ(most_inodes_that_fit(c.blocks, *c.layout), c.most)
            << c.layout->name << " " << c.blocks;
}

TEST(Layout, SettlesTheBlockCount) {
    struct Case {
        const Layout* layout;
        std::int32_t operand;    // 0: measured
        std::uint64_t measured;  // blocks of the layout's size
        std::int32_t inodes;     // -i
        BlockCount::Verdict verdict;
        std::int32_t blocks;
        std::int64_t named = 0;  // the largest count, or the most inodes, the refusal names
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
        {&LAYOUT_V2, 503291903, 0, 0, BlockCount::TOO_MANY, 503291903, 503291902},
        {&LAYOUT_V2, 0, std::uint64_t{1} << 40, 0, BlockCount::TOO_MANY, INT32_MAX, 503291902},
        {&LAYOUT_V2, 536895486, 0, 16, BlockCount::BUILD, 536895486},
        {&LAYOUT_V3_1024, 0, 65536, 0, BlockCount::BUILD, 65536},
        {&LAYOUT_V3_4096, 0, 9, 0, BlockCount::TOO_FEW, 9},
        {&LAYOUT_V3_1024, 536895486, 0, 0, BlockCount::BUILD, 536895486},
        {&LAYOUT_V3_1024, 536895487, 0, 0, BlockCount::TOO_MANY, 536895487, 536895486},
        {&LAYOUT_V3_2048, 1073725439, 0, 0, BlockCount::TOO_MANY, 1073725439, 1073725438},
        {&LAYOUT_V3_4096, 2147385343, 0, 0, BlockCount::TOO_MANY, 2147385343, 2147385342},
        {&LAYOUT_V3_4096, INT32_MAX, 0, 0, BlockCount::TOO_MANY, INT32_MAX, 2147385342},
        // A measured size past INT32_MAX blocks is refused, not cut.
        {&LAYOUT_V3_4096, 0, std::uint64_t{1} << 32, 0, BlockCount::TOO_MANY, INT32_MAX,
         2147385342},
        // Few inodes asked for do not save it: the zone map alone is too large.
        {&LAYOUT_V3_1024, 536895487, 0, 16, BlockCount::TOO_MANY, 536895487, 536895486},
        {&LAYOUT_V3_1024, 65536, 0, 1046464, BlockCount::BUILD, 65536},
        {&LAYOUT_V3_1024, 65536, 0, 1046465, BlockCount::TOO_MANY_INODES, 65536, 1046464},
        {&LAYOUT_V3_4096, 10, 0, 321, BlockCount::TOO_MANY_INODES, 10, 320},
        // -100 is 4294967196 once read as a count: far more than fit.
        {&LAYOUT_V3_4096, 65536, 0, -100, BlockCount::TOO_MANY_INODES, 65536, 4185856},
    };
    for (const auto& c : cases) {
        Settings s;
        s.layout = c.layout;
        s.block_count = c.operand;
        s.requested_inodes = c.inodes;
        const BlockCount count = settle_block_count(s, c.measured);
        const std::string what = std::string(c.layout->name) + " " + std::to_string(c.operand) +
                                 " " + std::to_string(c.measured) + " -i " +
                                 std::to_string(c.inodes);
        EXPECT_EQ(count.verdict, c.verdict) << what;
        EXPECT_EQ(count.blocks, c.blocks) << what;
        if (c.verdict == BlockCount::TOO_MANY) {
            EXPECT_EQ(count.largest, c.named) << what;
        }
        if (c.verdict == BlockCount::TOO_MANY_INODES) {
            EXPECT_EQ(count.most_inodes, c.named) << what;
        }
    }
}

// Bits count from the low end of a byte: n = 10 is bit 2 of map[1].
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
        // The bound is tested before the bit, so a run that reaches the end of the map reads
        // nothing past it.
        while (end + 1 < bits && bit(map, end + 1))
            ++end;
        out += (out.empty() ? "" : ",") + std::to_string(n) + "-" + std::to_string(end);
        // end is inclusive, so the loop's increment resumes just after the run.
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
