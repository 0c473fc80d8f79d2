// SPDX-License-Identifier: GPL-2.0-or-later
// The bad-block inode: which zones it names and where, the indirect blocks it
// takes and writes, end to end through volinit -l and the independent reader;
// and next_bad_zone against a plain walk of the map.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <set>

#include "volinit_support.h"

namespace {

using namespace volinit_tests;

// Zone numbers of 16 bits in version 1, 32 in versions 2 and 3.
std::uint32_t entry_at(const std::vector<std::uint8_t>& block, std::size_t i, int version) {
    return version == 1 ? le16_at(block, 2 * i) : le32_at(block, 4 * i);
}

std::vector<std::uint8_t> block_of(const std::vector<std::uint8_t>& image, std::uint32_t zone,
                                   std::uint32_t block_size) {
    const auto at = image.begin() + static_cast<long>(std::uint64_t{zone} * block_size);
    return {at, at + block_size};
}

enum class Place {
    SPREAD,         // every other zone from s_firstdatazone + 1
    RUN,            // one run from s_firstdatazone + 1
    SPREAD_TO_END,  // every other zone down from the last one
};

struct InodeCase {
    const char* name;
    const TestLayout* layout;
    std::uint32_t blocks;
    std::uint32_t bad;  // how many bad zones
    Place place;
};

// N is 512 in version 1, 256 in version 2, block size / 4 in MINIX 3.
const InodeCase inode_cases[] = {
    {"v1_one", &V1, 1440, 1, Place::SPREAD},
    {"v1_seven", &V1, 1440, 7, Place::SPREAD},
    {"v1_eight", &V1, 1440, 8, Place::SPREAD},
    {"v1_7_plus_N", &V1, 1440, 519, Place::SPREAD},
    {"v1_7_plus_N_plus_1", &V1, 1440, 520, Place::SPREAD},
    {"v1_three_second_level_blocks", &V1, 4000, 7 + 512 + 2 * 512 + 1, Place::RUN},
    {"v2_one", &V2, 1440, 1, Place::SPREAD},
    {"v2_seven", &V2, 1440, 7, Place::SPREAD},
    {"v2_eight", &V2, 1440, 8, Place::SPREAD},
    {"v2_7_plus_N", &V2, 1440, 263, Place::SPREAD},
    {"v2_7_plus_N_plus_1", &V2, 1440, 264, Place::SPREAD},
    {"v2_as_many_as_it_holds", &V2, 70000, 65799, Place::RUN},
    // Two indirect blocks under the double-indirect one, the last zone among
    // the bad ones.
    {"v3_1024_two_under_the_double", &V3_1024, 2 * 522 + 2000, 7 + 256 + 256 + 3,
     Place::SPREAD_TO_END},
    {"v3_2048_two_under_the_double", &V3_2048, 2 * 1034 + 2000, 7 + 512 + 512 + 3,
     Place::SPREAD_TO_END},
    {"v3_4096_two_under_the_double", &V3_4096, 2 * 2058 + 2000, 7 + 1024 + 1024 + 3,
     Place::SPREAD_TO_END},
};

class BadBlockInode : public ::testing::TestWithParam<InodeCase> {};

TEST_P(BadBlockInode, NamesEveryBadZoneThroughIndirectBlocksTakenInOrder) {
    const InodeCase& c = GetParam();
    const TestLayout& layout = *c.layout;
    const std::uint32_t bs = layout.block_size;
    const std::uint32_t n = bs / (layout.version == 1 ? 2 : 4);
    st::TempDir dir;
    const std::string image = dir.file("disk.img");
    st::make_image(image, std::uint64_t{c.blocks} * bs);
    // The layout first, from a run without bad blocks, to place the list.
    auto plain = run_volinit(with_options(layout, {image}));
    ASSERT_TRUE(plain.exited && plain.status == 0) << st::describe(plain);
    const std::uint32_t fdz = st::read_minix_image(image).s_firstdatazone;
    st::make_image(image, std::uint64_t{c.blocks} * bs);

    std::vector<std::uint32_t> bad;
    if (c.place == Place::SPREAD_TO_END)
        bad = zone_range(c.blocks - 1 - 2 * (c.bad - 1), c.bad, 2);
    else
        bad = zone_range(fdz + 1, c.bad, c.place == Place::SPREAD ? 2 : 1);
    st::write_file(dir.file("list"), numbers_text(bad));
    // An emulated block device over the image, to see the order of the writes.
    const EmulatedDisk disk(dir, "/dev/sdv", image);
    auto args = with_options(layout, {"-l", dir.file("list"), "/dev/sdv"});
    const auto started = static_cast<std::uint32_t>(std::time(nullptr));
    auto r = disk.run(args);
    const auto ended = static_cast<std::uint32_t>(std::time(nullptr));
    ASSERT_TRUE(r.exited && r.status == 0) << st::describe(r);
    auto fs = checked_image(image);
    ASSERT_EQ(fs.s_firstdatazone, fdz);
    EXPECT_EQ(r.out, summary_of(fs) + (c.bad == 1 ? std::string("one bad block\n")
                                                  : std::to_string(c.bad) + " bad blocks\n"));

    // The zones the builder takes: the root's first, then the first indirect
    // block, the double-indirect block and the indirect blocks under it, each
    // the next zone that is neither bad nor taken.
    std::set<std::uint32_t> bad_set(bad.begin(), bad.end());
    std::uint32_t second_level = c.bad > 7 + n ? (c.bad - 7 - n + n - 1) / n : 0;
    std::uint32_t taken_count = 1 + (c.bad > 7 ? 1 : 0) + (c.bad > 7 + n ? 1 : 0) + second_level;
    std::vector<std::uint32_t> taken;
    for (std::uint32_t z = fdz; taken.size() < taken_count; ++z)
        if (!bad_set.count(z))
            taken.push_back(z);
    EXPECT_EQ(fs.inode(1).zone[0], taken[0]);
    ASSERT_EQ(fs.root_entries.size(), 3u);
    EXPECT_EQ(fs.root_entries[2].name, ".badblocks");
    EXPECT_EQ(fs.root_entries[2].inode, 2u);

    const st::MinixInode& ino = fs.inode(2);
    EXPECT_EQ(ino.mode, 0x8000);
    EXPECT_EQ(ino.nlinks, 1);
    EXPECT_EQ(ino.uid, 0);
    EXPECT_EQ(ino.gid, 0);
    EXPECT_EQ(ino.size, c.bad * bs);
    EXPECT_GE(ino.mtime, started);
    EXPECT_LE(ino.mtime, ended);
    if (layout.version != 1) {
        EXPECT_EQ(ino.atime, ino.mtime);
        EXPECT_EQ(ino.ctime, ino.mtime);
        EXPECT_EQ(ino.zone[9], 0u);
    }
    EXPECT_TRUE(fs.inode_bit(2));
    for (std::uint32_t i = 0; i < 7; ++i)
        EXPECT_EQ(ino.zone[i], i < c.bad ? bad[i] : 0) << "i_zone " << i;
    EXPECT_EQ(ino.zone[7], c.bad > 7 ? taken[1] : 0u);
    EXPECT_EQ(ino.zone[8], c.bad > 7 + n ? taken[2] : 0u);
    EXPECT_EQ(ino.data_zones, bad);

    // The indirect blocks as bytes on the disk: entries from 0 on, zeros after.
    const auto bytes = st::read_bytes(image);
    std::size_t next_bad = 7;
    auto check_indirect = [&](std::uint32_t zone) {
        auto block = block_of(bytes, zone, bs);
        for (std::uint32_t e = 0; e < n; ++e, ++next_bad) {
            std::uint32_t want = next_bad < bad.size() ? bad[next_bad] : 0;
            if (entry_at(block, e, layout.version) != want) {
                ADD_FAILURE() << "indirect zone " << zone << " entry " << e;
                return;
            }
        }
    };
    std::vector<std::uint32_t> expected_indirect;
    std::vector<std::uint32_t> expected_writes{taken[0]};
    if (c.bad > 7) {
        expected_indirect.push_back(taken[1]);
        check_indirect(taken[1]);
        expected_writes.push_back(taken[1]);
    }
    if (c.bad > 7 + n) {
        expected_indirect.push_back(taken[2]);
        auto dbl = block_of(bytes, taken[2], bs);
        for (std::uint32_t k = 0; k < n; ++k) {
            std::uint32_t want = k < second_level ? taken[3 + k] : 0;
            EXPECT_EQ(entry_at(dbl, k, layout.version), want) << "double-indirect entry " << k;
            if (k < second_level) {
                expected_indirect.push_back(taken[3 + k]);
                check_indirect(taken[3 + k]);
                expected_writes.push_back(taken[3 + k]);
            }
        }
        expected_writes.push_back(taken[2]);
    }
    EXPECT_EQ(ino.indirect_zones, expected_indirect);
    for (auto z : expected_indirect)
        EXPECT_FALSE(bad_set.count(z)) << "indirect block on bad zone " << z;
    // Taken in that order, they lie in that order on the disk.
    EXPECT_TRUE(std::is_sorted(ino.indirect_zones.begin(), ino.indirect_zones.end()));

    // Data zones are written before the tables: the root's, each full
    // indirect block before the next is taken, the last, the double-indirect.
    std::vector<std::uint32_t> writes;
    for (const auto& line : disk.writes()) {
        std::uint64_t offset = std::stoull(line.substr(line.find("offset=") + 7));
        if (offset >= std::uint64_t{fdz} * bs)
            writes.push_back(static_cast<std::uint32_t>(offset / bs));
        else
            break;  // the tables come last
    }
    EXPECT_EQ(writes, expected_writes);
    if (layout.version == 3 && bs == 1024)
        expect_fsck_accepts(image);
}

INSTANTIATE_TEST_SUITE_P(Counts, BadBlockInode, ::testing::ValuesIn(inode_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BadBlockInode, MoreThanItCanHoldEndsTheRunBeforeAnythingIsWritten) {
    st::TempDir dir;
    const std::string image = dir.file("disk.img");
    st::make_image(image, 70000 * 1024);
    auto plain = run_volinit({"-v", image});
    ASSERT_TRUE(plain.exited && plain.status == 0) << st::describe(plain);
    const std::uint32_t fdz = st::read_minix_image(image).s_firstdatazone;
    st::make_pattern_image(image, 70000 * 1024);
    const auto before = st::read_bytes(image);
    st::write_file(dir.file("list"), numbers_text(zone_range(fdz + 1, 65800)));
    auto r = run_volinit({"-v", "-l", dir.file("list"), image});
    ASSERT_TRUE(r.exited) << st::describe(r);
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.err, "volinit: too many bad blocks\n");
    EXPECT_TRUE(r.out.ends_with("\n\n65800 bad blocks\n")) << r.out;
    EXPECT_TRUE(st::read_bytes(image) == before) << "the image changed";
}

// next_bad_zone steps over clear words of the map; it must find exactly what
// a walk of every bit finds, near word edges and the end of the zones too.
TEST(NextBadZone, FindsWhatABitByBitWalkFinds) {
    for (std::uint32_t zones : {5000u, 5063u, 5064u, 5065u, 70000u}) {
        volinit::Tables v;
        v.figures.firstdatazone = 37;
        v.zones = zones;
        const std::uint32_t map_bytes = (zones - 37 + 1 + 8191) / 8192 * 1024;
        v.zone_map = volinit::allocate_table(map_bytes);
        std::memset(v.zone_map.get(), 0, map_bytes);
        volinit::set_zone_bit(v, 37 - 1 + 0);  // bit 0: no zone
        std::set<std::uint32_t> marked;
        // 420 is the first zone of a word, after two empty words: a word
        // looked at one bit off would step over it.
        for (std::uint32_t z : {37u, 38u, 100u, 101u, 163u, 164u, 165u, 227u, 228u, 291u, 420u,
                                4000u, zones - 65, zones - 64, zones - 63, zones - 2, zones - 1}) {
            volinit::set_zone_bit(v, z);
            marked.insert(z);
        }
        std::vector<std::uint32_t> found;
        for (std::uint32_t z = volinit::next_bad_zone(v, 0); z != 0;
             z = volinit::next_bad_zone(v, z))
            found.push_back(z);
        EXPECT_EQ(found, std::vector<std::uint32_t>(marked.begin(), marked.end()))
            << zones << " zones";
        // From a zone that is not bad, the search resumes above it.
        EXPECT_EQ(volinit::next_bad_zone(v, 4000), zones - 65);
        EXPECT_EQ(volinit::next_bad_zone(v, zones - 1), 0u);
    }
}

TEST(NextBadZone, ReturnsZeroWhenNoDataZoneIsMarked) {
    volinit::Tables v;
    v.figures.firstdatazone = 19;
    v.zones = 1440;
    v.zone_map = volinit::allocate_table(1024);
    std::uint8_t* map = v.zone_map.get();
    std::memset(map, 0, 1024);
    map[0] = 1;  // bit 0
    for (std::uint32_t bit = 1440 - 19 + 1; bit < 8192; ++bit)
        map[bit / 8] = static_cast<std::uint8_t>(map[bit / 8] | 1 << (bit % 8));
    EXPECT_EQ(volinit::next_bad_zone(v, 0), 0u);
    EXPECT_EQ(volinit::next_bad_zone(v, 700), 0u);
}

}  // namespace
