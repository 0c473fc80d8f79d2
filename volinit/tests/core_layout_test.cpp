// SPDX-License-Identifier: GPL-2.0-or-later
// The pure parts of the builder: the command-line parser, the layout
// arithmetic, the in-memory maps and the zone allocator.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "volinit.h"

using namespace volinit;

namespace {

struct Parsed {
    CommandLine verdict;
    Volinit v;
};

Parsed parse(std::vector<std::string> args) {
    static std::vector<std::vector<std::string>> keep;  // optarg points into these
    keep.push_back(std::move(args));
    auto& words = keep.back();
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    Parsed p{CommandLine::BUILD, {}};
    p.verdict = parse_command_line(p.v, static_cast<int>(words.size()), argv.data());
    return p;
}

TEST(CommandLine, VerdictsForEachShapeOfTheCommandLine) {
    struct Case {
        std::vector<std::string> args;
        CommandLine verdict;
    };
    const Case cases[] = {
        {{"volinit", "-V"}, CommandLine::VERSION},
        {{"volinit", "--version"}, CommandLine::VERSION},
        {{"volinit", "-V", "img"}, CommandLine::USAGE},
        {{"volinit", "--versionx"}, CommandLine::USAGE},
        {{"volinit"}, CommandLine::USAGE},
        {{}, CommandLine::USAGE},
        {{"volinit", "-x", "img"}, CommandLine::USAGE},
        {{"volinit", "img", "-i"}, CommandLine::USAGE},
        {{"volinit", "img", "-l"}, CommandLine::USAGE},
        {{"volinit", "-n", "15", "img"}, CommandLine::USAGE},
        {{"volinit", "-n", "14x", "img"}, CommandLine::USAGE},
        {{"volinit", "-n", "", "img"}, CommandLine::USAGE},
        {{"volinit", "img", "100k"}, CommandLine::BLOCK_COUNT},
        {{"volinit", "img", "k"}, CommandLine::BLOCK_COUNT},
        {{"volinit", "img", " "}, CommandLine::BLOCK_COUNT},
        {{"volinit", "img", ""}, CommandLine::BUILD},
        {{"volinit", "img", "1440", "extra"}, CommandLine::BUILD},
        // An inode count that rounds to no inode table block.
        {{"volinit", "-i", "-1", "img"}, CommandLine::USAGE},
        {{"volinit", "-i", "-31", "img"}, CommandLine::USAGE},
        {{"volinit", "-i", "-32", "img"}, CommandLine::BUILD},
        {{"volinit", "-v", "-i", "-15", "img"}, CommandLine::USAGE},
        {{"volinit", "-i", "-16", "-v", "img"}, CommandLine::BUILD},
        {{"volinit", "-i", "-16", "img"}, CommandLine::USAGE},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args)
            line += "[" + a + "]";
        EXPECT_EQ(parse(c.args).verdict, c.verdict) << line;
    }
}

TEST(CommandLine, FillsTheSettings) {
    auto p = parse({"/sbin/tools/mkthing", "-c", "-l", "first", "-l", "list", "-n", "0xe", "-i",
                    "100abc", "-v", "/dev/x", "0x5a0"});
    ASSERT_EQ(p.verdict, CommandLine::BUILD);
    EXPECT_STREQ(p.v.program_name, "mkthing");
    EXPECT_STREQ(p.v.device_name, "/dev/x");
    EXPECT_STREQ(p.v.bad_list_path, "list");
    EXPECT_TRUE(p.v.check_requested);
    EXPECT_TRUE(p.v.version2);
    EXPECT_EQ(p.v.name_length, 14);
    EXPECT_EQ(p.v.dir_entry_size, 16);
    EXPECT_EQ(p.v.magic, MAGIC_V1_14);  // the version 2 magic is chosen later
    EXPECT_EQ(p.v.requested_inodes, 100);
    EXPECT_EQ(p.v.block_count, 1440);

    struct Case {
        std::vector<std::string> args;
        std::int32_t name_length, requested_inodes, block_count;
    };
    const Case cases[] = {
        {{"v", "-n", "016", "img"}, 14, 0, 0},
        {{"v", "-n14", "-n30", "img"}, 30, 0, 0},
        {{"v", "-iabc", "img", "010"}, 30, 0, 8},
        {{"v", "-i", "99999999999", "img", "99999999999"}, 30, INT32_MAX, INT32_MAX},
        {{"v", "-i", "-99999999999", "--", "img", "-99999999999"}, 30, INT32_MIN, INT32_MIN},
        {{"v", "img", "-i", "-100"}, 30, -100, 0},  // options after the operand
    };
    for (const auto& c : cases) {
        auto q = parse(c.args);
        ASSERT_EQ(q.verdict, CommandLine::BUILD) << c.args[1];
        EXPECT_EQ(q.v.name_length, c.name_length) << c.args[1];
        EXPECT_EQ(q.v.requested_inodes, c.requested_inodes) << c.args[1];
        EXPECT_EQ(q.v.block_count, c.block_count) << c.args[1];
    }
}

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
        auto f = compute_layout(c.blocks, c.version2, c.inodes);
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
    EXPECT_EQ(largest_block_count(false, 0), 65535);
    EXPECT_EQ(largest_block_count(true, 0), 503291902);
    // Fewer inodes leave room for more map blocks.
    for (std::int32_t inodes : {16, 1000, 65535, -100}) {
        std::int32_t largest = largest_block_count(true, inodes);
        EXPECT_LE(compute_layout(largest, true, inodes).firstdatazone, 65535u) << inodes;
        EXPECT_GT(compute_layout(largest + 1, true, inodes).firstdatazone, 65535u) << inodes;
    }
    EXPECT_EQ(largest_block_count(true, 16), 536895486);
}

// A planned state, as the road has it before the first zone is taken.
struct Planned {
    Volinit v;
    std::string summary;
    Planned(std::int32_t blocks, bool version2, std::int32_t inodes = 0) {
        v.block_count = blocks;
        v.version2 = version2;
        v.magic = version2 ? MAGIC_V2_30 : MAGIC_V1_30;
        v.requested_inodes = inodes;
        v.device_name = "test.img";
        ::testing::internal::CaptureStdout();
        plan_layout(v);
        summary = ::testing::internal::GetCapturedStdout();
    }
    ~Planned() {
        std::free(v.inode_map);
        std::free(v.zone_map);
        std::free(v.inode_table);
    }
    Planned(const Planned&) = delete;
    Planned& operator=(const Planned&) = delete;
};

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
    const SuperBlock& s = p.v.super;
    EXPECT_EQ(s.s_ninodes.get(), 480);
    EXPECT_EQ(s.s_nzones.get(), 1440);
    EXPECT_EQ(s.s_zones.get(), 0u);
    EXPECT_EQ(s.s_magic.get(), 0x138F);
    EXPECT_EQ(s.s_max_size.get(), 268966912u);
    EXPECT_EQ(s.s_state.get(), 0);  // set only when the tables are written
    EXPECT_EQ(p.summary,
              "480 inodes\n1440 blocks\nFirstdatazone=19 (19)\nZonesize=1024\n"
              "Maxsize=268966912\n\n");
    EXPECT_EQ(set_runs(p.v.inode_map, 8192), "0-0,481-8191");
    EXPECT_EQ(set_runs(p.v.zone_map, 8192), "0-0,1422-8191");
    for (std::uint32_t i = 0; i < p.v.inode_blocks * BLOCK_SIZE; ++i)
        ASSERT_EQ(p.v.inode_table[i], 0) << i;

    // A zone map over several blocks: the last data zone is bit 65536 - 1379.
    Planned q(65536, true);
    EXPECT_EQ(q.v.super.s_zones.get(), 65536u);
    EXPECT_EQ(q.v.super.s_nzones.get(), 0);
    EXPECT_EQ(set_runs(q.v.zone_map, 8 * 8192),
              "0-0," + std::to_string(65536 - 1379 + 1) + "-65535");

    // No room for data zones: no zone map at all, and the summary still prints.
    Planned r(10, false, 1000);
    EXPECT_EQ(r.v.super.s_zmap_blocks.get(), 0);
    EXPECT_EQ(r.summary,
              "1024 inodes\n10 blocks\nFirstdatazone=35 (35)\nZonesize=1024\n"
              "Maxsize=268966912\n\n");
}

TEST(ZoneAllocator, HandsOutZonesInOrderSkippingBadOnes) {
    Planned p(1440, false);
    EXPECT_EQ(next_free_zone(p.v), 19u);
    EXPECT_FALSE(zone_bit_set(p.v, 19));  // not marked until the commit
    commit_allocated_zones(p.v);
    EXPECT_TRUE(zone_bit_set(p.v, 19));

    Planned q(1440, false);
    for (std::uint32_t z : {19u, 20u, 21u, 23u})
        set_zone_bit(q.v, z);
    EXPECT_EQ(next_free_zone(q.v), 22u);
    EXPECT_EQ(next_free_zone(q.v), 24u);
    EXPECT_EQ(q.v.allocated_zone_count, 2);
    EXPECT_FALSE(zone_bit_set(q.v, 22));
    EXPECT_FALSE(zone_bit_set(q.v, 24));
    commit_allocated_zones(q.v);
    EXPECT_TRUE(zone_bit_set(q.v, 22));
    EXPECT_TRUE(zone_bit_set(q.v, 24));
    EXPECT_FALSE(zone_bit_set(q.v, 25));
    clear_zone_bit(q.v, 22);
    EXPECT_FALSE(zone_bit_set(q.v, 22));
}

TEST(ZoneAllocator, RecordsZonesAbove65535Exactly) {
    Planned p(70000, true);
    std::uint32_t first = p.v.super.s_firstdatazone.get();
    // Every zone up to 65600 bad: the first good one does not fit 16 bits.
    set_bit_range(p.v.zone_map, 1, 65600 - first + 2);
    EXPECT_TRUE(zone_bit_set(p.v, 65600));
    EXPECT_EQ(next_free_zone(p.v), 65601u);
    EXPECT_EQ(p.v.allocated_zones[0], 65601u);
    EXPECT_EQ(next_free_zone(p.v), 65602u);
    commit_allocated_zones(p.v);
    EXPECT_TRUE(zone_bit_set(p.v, 65601));
    EXPECT_TRUE(zone_bit_set(p.v, 65602));
    EXPECT_FALSE(zone_bit_set(p.v, 65603));
}

using ZoneAllocatorDeathTest = ::testing::Test;

TEST_F(ZoneAllocatorDeathTest, EndsWhenNoGoodZoneIsLeftOrTheTableIsFull) {
    EXPECT_EXIT(
        {
            Planned p(1440, false);
            set_bit_range(p.v.zone_map, 1, 1440 - 19 + 1);
            next_free_zone(p.v);
        },
        ::testing::ExitedWithCode(EXIT_FATAL), "^volinit: not enough good blocks\n$");
    EXPECT_EXIT(
        {
            Planned p(10, false, 1000);  // no data zone at all
            next_free_zone(p.v);
        },
        ::testing::ExitedWithCode(EXIT_FATAL), "^volinit: not enough good blocks\n$");

    Planned p(1440, false);
    for (int i = 0; i < 511; ++i)
        ASSERT_EQ(next_free_zone(p.v), 19u + static_cast<std::uint32_t>(i));
    EXPECT_EXIT(next_free_zone(p.v), ::testing::ExitedWithCode(EXIT_FATAL),
                "^volinit: too many bad blocks\n$");

    // The last zone can be handed out; one past it cannot.
    Planned q(1440, false);
    set_bit_range(q.v.zone_map, 1, 1439 - 19 + 1);
    EXPECT_EQ(next_free_zone(q.v), 1439u);
    EXPECT_EXIT(next_free_zone(q.v), ::testing::ExitedWithCode(EXIT_FATAL),
                "^volinit: not enough good blocks\n$");
}

TEST(BitRanges, ChangeExactlyTheBitsAsked) {
    for (std::uint64_t first : {0u, 1u, 7u, 8u, 13u})
        for (std::uint64_t end : {first, first + 1, first + 7, first + 8, first + 30}) {
            std::uint8_t map[8];
            std::memset(map, 0, sizeof map);
            set_bit_range(map, first, end);
            for (std::uint32_t n = 0; n < 64; ++n)
                ASSERT_EQ(bit(map, n), n >= first && n < end) << first << " " << end << " " << n;
            clear_bit_range(map, first, end);
            for (auto b : map)
                ASSERT_EQ(b, 0);
        }
}

}  // namespace
