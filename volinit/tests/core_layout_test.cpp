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

// Calls the builder's functions directly, without a child process except where an exit is
// expected. Words go through parse into a verdict and a Settings; other tests hand Settings to the
// layout arithmetic, or to Planned, which plans the maps in memory and then takes zones and
// commits them. The expected numbers rest on 1024-byte blocks, 8192 bits to a map block, and 32
// inodes to a table block in version 1 or 16 in version 2. In the zone map, bit 0 is reserved and
// zone z has bit z - firstdatazone + 1.
struct Parsed {
    CommandLine verdict;
    Settings v;
};

// Settings keeps pointers into the argument strings, so they must outlive this call; the static
// store holds them until the process ends. When keep grows, the inner vectors are moved and their
// string objects stay at the same addresses, so pointers from earlier calls remain good. The argv
// array itself is local and may go, since what is kept points at the characters. An empty list
// gives argc 0 and an argv holding just the null pointer.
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
    // The version is shown only when its option is the sole argument. A count of "" builds because
    // strtol stops at the terminator, while " " fails because nothing is converted and the blank
    // is left over. For inodes, -31 still rounds to no table block at 32 per block, and -32 does
    // not. In version 2 the edge lies between -15 and -16. The pair with -i -16 shows that the
    // test waits until all options are read, since -v comes after it and still counts.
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
    // Repeated -l options leave the last one in force. The three numbers are read differently: -n
    // and the block count take hexadecimal and refuse trailing text, whereas -i reads 100abc as
    // 100.
    auto p = parse({"/sbin/tools/mkthing", "-c", "-l", "first", "-l", "list", "-n", "0xe", "-i",
                    "100abc", "-v", "/dev/x", "0x5a0"});
    ASSERT_EQ(p.verdict, CommandLine::BUILD);
    EXPECT_STREQ(p.v.program_name, "mkthing");
    EXPECT_STREQ(p.v.device_name, "/dev/x");
    EXPECT_STREQ(p.v.bad_list_path, "list");
    EXPECT_TRUE(p.v.check_requested);
    EXPECT_EQ(p.v.layout, &LAYOUT_V2);
    EXPECT_EQ(p.v.name_length, 14);
    // An entry is a 2-byte inode number followed by the name, so 14 gives 16 and 30 gives 32.
    EXPECT_EQ(p.v.dir_entry_size(), 16);
    EXPECT_EQ(p.v.magic(), 0x2468);
    EXPECT_EQ(p.v.requested_inodes, 100);
    EXPECT_EQ(p.v.block_count, 1440);

    struct Case {
        std::vector<std::string> args;
        std::int32_t name_length, requested_inodes, block_count;
    };
    // A leading 0 means octal, so 016 is 14 and 010 is 8. The parser accepts 8 blocks, as the
    // minimum of 10 is applied later by settle_block_count. Values outside 32 bits are held at the
    // nearest limit instead of wrapping, and -iabc becomes 0, which asks for the default inode
    // count.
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

    // The magic follows the layout and the name length, whatever their order.
    struct MagicCase {
        std::vector<std::string> args;
        std::uint16_t magic;
        std::int32_t dir_entry_size;
    };
    // Options may come in either order, so the magic has to be worked out from the final settings.
    // The last two cases differ in order alone and must agree.
    const MagicCase magics[] = {
        {{"v", "img"}, 0x138F, 32},
        {{"v", "-n", "14", "img"}, 0x137F, 16},
        {{"v", "-v", "img"}, 0x2478, 32},
        {{"v", "-n", "14", "-v", "img"}, 0x2468, 16},
        {{"v", "-v", "-n", "14", "img"}, 0x2468, 16},
    };
    for (const auto& c : magics) {
        auto q = parse(c.args);
        ASSERT_EQ(q.verdict, CommandLine::BUILD) << c.args[1];
        EXPECT_EQ(q.v.magic(), c.magic) << c.args[1];
        EXPECT_EQ(q.v.dir_entry_size(), c.dir_entry_size) << c.args[1];
    }
}

TEST(Layout, FiguresForSizesVersionsAndInodeRequests) {
    struct Case {
        std::int32_t blocks;
        bool version2;
        std::int32_t inodes;
        LayoutFigures want;
    };
    // Without a request there is one inode for three blocks, rounded up to full table blocks: 1440
    // / 3 = 480 inodes in 15 blocks, and the first data zone is 2 + 1 + 1 + 15 = 19. The count is
    // capped at 65535, as for 1048576 blocks, and -100 ends at that cap too. The inode map also
    // holds the reserved bit 0: 8176 inodes need 8177 bits and fit one block, whereas 8177 round
    // up to 8192, need 8193 bits and take two.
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
    // Version 1 is limited by its 16-bit block count, version 2 by the 16-bit first data zone. At
    // 503291902 blocks that zone is 65535, and the remaining 503226367 zones plus the reserved bit
    // fill exactly 61429 map blocks. One block more needs another map block and pushes the first
    // data zone to 65536.
    EXPECT_EQ(largest_block_count(LAYOUT_V1, 0), 65535);
    EXPECT_EQ(largest_block_count(LAYOUT_V2, 0), 503291902);
    // Fewer inodes leave room for more map blocks.
    for (std::int32_t inodes : {16, 1000, 65535, -100}) {
        std::int32_t largest = largest_block_count(LAYOUT_V2, inodes);
        EXPECT_LE(compute_layout(largest, LAYOUT_V2, inodes).firstdatazone, 65535u) << inodes;
        EXPECT_GT(compute_layout(largest + 1, LAYOUT_V2, inodes).firstdatazone, 65535u) << inodes;
    }
    // With 16 inodes the table and the inode map take one block each, which leaves 65535 - 4 =
    // 65531 blocks for the zone map. Those hold 65531 * 8192 = 536829952 bits, and adding 65535 -
    // 1 gives this count.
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
    // An operand other than 0 wins over the measured size, even when it is larger; comparing the
    // two is not this function's part. Zero means to use the measured size. That is 64 bits wide,
    // so 2^40 blocks in version 2 must be reported as INT32_MAX and not as its low 32 bits, which
    // are 0.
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
        // The largest count is checked just for this verdict, the one case where the table expects
        // a limit to report.
        if (c.verdict == BlockCount::TOO_MANY) {
            EXPECT_EQ(count.largest, largest_block_count(*c.layout, c.inodes)) << what;
        }
    }
}

// The program name is left at its default, which the exit tests below rely on when they expect the
// prefix "volinit:".
Settings settings_for(std::int32_t blocks, bool version2, std::int32_t inodes) {
    Settings s;
    s.block_count = blocks;
    s.layout = version2 ? &LAYOUT_V2 : &LAYOUT_V1;
    s.requested_inodes = inodes;
    s.device_name = "test.img";
    return s;
}

// A planned state, as the road has it before the first zone is taken.
struct Planned {
    Volinit v;
    std::string summary;
    // Planning prints the summary, so stdout is captured around that one call. googletest allows a
    // single capture at a time, and it is closed before the constructor returns, so several
    // Planned objects can be made one after another.
    Planned(std::int32_t blocks, bool version2, std::int32_t inodes = 0)
        : v(settings_for(blocks, version2, inodes)) {
        ::testing::internal::CaptureStdout();
        plan_layout(v.settings, v.tables);
        summary = ::testing::internal::GetCapturedStdout();
    }
    // Hands out a zone and notes it in the allocator, but leaves the zone map alone until commit.
    std::uint32_t take() { return next_free_zone(v.settings, v.tables, v.allocator); }
    void commit() { commit_allocated_zones(v.allocator, v.tables); }
    // The superblock as write_tables encodes it.
    SuperBlock super() const {
        SuperBlock s;
        v.settings.layout->encode_superblock(v.tables, v.settings.magic(), s);
        return s;
    }
};

// Bits count from the low end of each byte: bit 10 is in byte 1 under the mask 4.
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
        // The run ended at a clear bit or at the limit, so the loop's own increment may step to
        // end + 1. A single set bit n comes out as "n-n".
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
    // A version 1 file reaches 7 direct blocks, 512 through one indirect block and 512 * 512
    // through the double one: 262663 * 1024 = 268966912 bytes.
    EXPECT_EQ(s.s_max_size.get(), 268966912u);
    EXPECT_EQ(s.s_state.get(), 1);
    EXPECT_EQ(p.summary,
              "480 inodes\n1440 blocks\nFirstdatazone=19 (19)\nZonesize=1024\n"
              "Maxsize=268966912\n\n");
    // Clear bits are free. Inodes 1 to 480 are clear, and the bits past them are set so that no
    // search can hand out something that does not exist. The zones 19 to 1439 are 1421 in number,
    // hence the set run from 1422.
    EXPECT_EQ(set_runs(p.v.tables.inode_map.get(), 8192), "0-0,481-8191");
    EXPECT_EQ(set_runs(p.v.tables.zone_map.get(), 8192), "0-0,1422-8191");
    for (std::uint32_t i = 0; i < p.v.tables.figures.inode_blocks * BLOCK_SIZE; ++i)
        ASSERT_EQ(p.v.tables.inode_table[i], 0) << i;

    // A zone map over several blocks: the last data zone is bit 65536 - 1379.
    Planned q(65536, true);
    // Version 2 puts the count in the 32-bit s_zones and leaves the 16-bit s_nzones at 0, the
    // reverse of version 1 above.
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

TEST(ZoneAllocator, HandsOutZonesInOrderSkippingBadOnes) {
    // Taking and marking are separate steps, so between them the map still shows the zone as free.
    Planned p(1440, false);
    EXPECT_EQ(p.take(), 19u);
    EXPECT_FALSE(zone_bit_set(p.v.tables, 19));  // not marked until the commit
    p.commit();
    EXPECT_TRUE(zone_bit_set(p.v.tables, 19));

    Planned q(1440, false);
    for (std::uint32_t z : {19u, 20u, 21u, 23u})
        set_zone_bit(q.v.tables, z);
    // Zone 22 is still clear in the map when the second zone is taken, so the allocator has to go
    // on from what it handed out last. A plain search of the map from the start would return 22
    // again.
    EXPECT_EQ(q.take(), 22u);
    EXPECT_EQ(q.take(), 24u);
    EXPECT_EQ(q.v.allocator.count, 2);
    EXPECT_FALSE(zone_bit_set(q.v.tables, 22));
    EXPECT_FALSE(zone_bit_set(q.v.tables, 24));
    q.commit();
    EXPECT_TRUE(zone_bit_set(q.v.tables, 22));
    EXPECT_TRUE(zone_bit_set(q.v.tables, 24));
    EXPECT_FALSE(zone_bit_set(q.v.tables, 25));
}

TEST(ZoneAllocator, RecordsZonesAbove65535Exactly) {
    Planned p(70000, true);
    std::uint32_t first = p.v.tables.figures.firstdatazone;
    // Every zone up to 65600 bad: the first good one does not fit 16 bits.
    set_bit_range(p.v.tables.zone_map.get(), 1, 65600 - first + 2);
    EXPECT_TRUE(zone_bit_set(p.v.tables, 65600));
    // Cut to 16 bits, 65601 would become 65, a block within the inode table, so the allocator's
    // record has to be wider.
    EXPECT_EQ(p.take(), 65601u);
    EXPECT_EQ(p.v.allocator.zones[0], 65601u);
    EXPECT_EQ(p.take(), 65602u);
    p.commit();
    EXPECT_TRUE(zone_bit_set(p.v.tables, 65601));
    EXPECT_TRUE(zone_bit_set(p.v.tables, 65602));
    EXPECT_FALSE(zone_bit_set(p.v.tables, 65603));
}

using ZoneAllocatorDeathTest = ::testing::Test;

// googletest runs suites whose names end in DeathTest before the others. The statement inside
// EXPECT_EXIT is run in a child process, so neither its exit nor its changes reach the objects
// held here.
TEST_F(ZoneAllocatorDeathTest, EndsWhenNoGoodZoneIsLeftOrTheTableIsFull) {
    EXPECT_EXIT(
        {
            Planned p(1440, false);
            set_bit_range(p.v.tables.zone_map.get(), 1, 1440 - 19 + 1);
            p.take();
        },
        ::testing::ExitedWithCode(EXIT_FATAL), "^volinit: not enough good blocks\n$");
    EXPECT_EXIT(
        {
            Planned p(10, false, 1000);  // no data zone at all
            p.take();
        },
        ::testing::ExitedWithCode(EXIT_FATAL), "^volinit: not enough good blocks\n$");

    Planned p(1440, false);
    // Zones 19 to 529 are taken without a commit, which is as many as the allocator records. The
    // next one ends the program although good zones remain, which is why the message differs from
    // the one above.
    for (int i = 0; i < 511; ++i)
        ASSERT_EQ(p.take(), 19u + static_cast<std::uint32_t>(i));
    EXPECT_EXIT(p.take(), ::testing::ExitedWithCode(EXIT_FATAL),
                "^volinit: too many bad blocks\n$");

    // The last zone can be handed out; one past it cannot.
    Planned q(1440, false);
    // The range stops one bit short of the one above: bits 1 to 1420 are set and bit 1421, zone
    // 1439, stays clear.
    set_bit_range(q.v.tables.zone_map.get(), 1, 1439 - 19 + 1);
    EXPECT_EQ(q.take(), 1439u);
    EXPECT_EXIT(q.take(), ::testing::ExitedWithCode(EXIT_FATAL),
                "^volinit: not enough good blocks\n$");
}

TEST(BitRanges, ChangeExactlyTheBitsAsked) {
    // The starts lie on, just before and inside byte boundaries, and the ends give empty,
    // single-bit, whole-byte and longer ranges. The highest end is 13 + 30 = 43, well within the
    // 64 bits of the map.
    for (std::uint64_t first : {0u, 1u, 7u, 8u, 13u})
        for (std::uint64_t end : {first, first + 1, first + 7, first + 8, first + 30}) {
            std::uint8_t map[8];
            std::memset(map, 0, sizeof map);
            set_bit_range(map, first, end);
            // The end is excluded, so an empty range, with end equal to first, must leave the map
            // all zero.
            for (std::uint32_t n = 0; n < 64; ++n)
                ASSERT_EQ(bit(map, n), n >= first && n < end) << first << " " << end << " " << n;
            clear_bit_range(map, first, end);
            for (auto b : map)
                ASSERT_EQ(b, 0);
        }
}

}  // namespace
