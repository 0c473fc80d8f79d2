// SPDX-License-Identifier: GPL-2.0-or-later
// The image reader must see what is wrong with an image: each case spoils one
// thing in a good version 1 image and names the problem the reader must report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <tuple>

#include "build_paths.h"
#include "files.h"
#include "minix_reader.h"
#include "process.h"

namespace st = sysforge::testing;

namespace {

// A good 1440-block version 1 image: maps at 2048 and 3072, inodes from 4096,
// the root directory in zone 19.
std::vector<std::uint8_t> good_image(const st::TempDir& dir) {
    // The file stays in dir under this name, so a caller can have the reader open it by path as
    // well as use the returned bytes.
    std::string img = dir.file("good.img");
    st::make_image(img, 1440 * 1024);
    auto r = st::run(st::volinit_path(), {img});
    // A failed run is recorded but does not stop here: the caller still gets whatever the image
    // file holds, and its later checks will fail too.
    EXPECT_EQ(r.status, 0) << st::describe(r);
    return st::read_bytes(img);
}

// Stores the low 16 bits of v, low byte first, whatever the host's byte order: 0x1234 becomes 34
// 12. Higher bits are dropped, so a 32-bit field set this way keeps its old upper half. The caller
// must keep at + 1 inside the buffer.
void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// Sets or clears bit n of the bitmap that starts at byte offset map, counting from the lowest bit
// of each byte. Bit 82 is bit 2 of byte 10, because 82 = 10 * 8 + 2.
void set_bit(std::vector<std::uint8_t>& b, std::size_t map, std::uint32_t n, bool on) {
    auto mask = static_cast<std::uint8_t>(1u << (n % 8));
    if (on)
        b[map + n / 8] = static_cast<std::uint8_t>(b[map + n / 8] | mask);
    else
        b[map + n / 8] = static_cast<std::uint8_t>(b[map + n / 8] & ~mask);
}

// Byte offsets that hold only for the image good_image makes: 480 inodes of 32 bytes fill 15
// blocks from block 4, which puts the first data zone at 19. Each bitmap is one block, so its bits
// run from 0 to 8191.
constexpr std::size_t IMAP = 2048, ZMAP = 3072, INODES = 4096, ROOT = 19 * 1024;

// Bit 0 of the zone map stands for no zone, so the first data zone, 19, has bit 1 and zone 100 has
// bit 82. A zone below 19 has no bit and must not be passed.
std::uint32_t zbit(std::uint32_t zone) {
    return zone - 19 + 1;
}

// Inode 2 as a file of 8 zones: 7 direct, one through a single-indirect block.
void add_file(std::vector<std::uint8_t>& b) {
    // Inode numbers start at 1, so inode n lies at INODES + (n - 1) * 32.
    std::size_t ino = INODES + 32;
    put16(b, ino, 0x8000);
    b[ino + 13] = 1;
    // Eight full blocks, to agree with the eight data zones below. Only the low half of the 32-bit
    // size is written; the upper half is still zero from the blank inode.
    put16(b, ino + 4, 8 * 1024);
    // The seven direct slots are 16 bits each from byte 14 of the inode, and the single-indirect
    // slot follows them at byte 28.
    for (std::uint32_t i = 0; i < 7; ++i)
        put16(b, ino + 14 + 2 * i, 100 + i);
    // Zone 107 holds zone numbers and no file data, so the file's data goes from zone 106 to zone
    // 108.
    put16(b, ino + 14 + 14, 107);
    // The list in the indirect block ends at its zero entries, so leftover bytes here would be
    // read as further zones.
    for (std::size_t i = 107 * 1024; i < 108 * 1024; ++i)
        b[i] = 0;
    put16(b, 107 * 1024, 108);
    // Zone 107 is marked along with the data zones: an indirect block is claimed by its inode as
    // well.
    for (std::uint32_t z = 100; z <= 108; ++z)
        set_bit(b, ZMAP, zbit(z), true);
    set_bit(b, IMAP, 2, true);
    // The root's third slot already carries the name ".badblocks"; giving it an inode number and
    // growing the root to three 32-byte entries brings it into use. With only one of the two
    // changes the image would not be consistent.
    put16(b, ROOT + 64, 2);
    put16(b, INODES + 4, 96);
}

// The second half shows that add_file leaves a consistent image. The spoiling cases depend on
// that, since they start from the same file and must add the fault themselves.
TEST(MinixReader, AcceptsAGoodImageAndDecodesAFileThroughItsIndirectBlock) {
    st::TempDir dir;
    auto b = good_image(dir);
    auto fs = st::read_minix_image(dir.file("good.img"));
    EXPECT_TRUE(fs.problems.empty()) << st::describe_problems(fs);
    EXPECT_EQ(fs.s_ninodes, 480);
    EXPECT_EQ(fs.zone_count, 1440u);

    add_file(b);
    st::write_bytes(dir.file("file.img"), b);
    fs = st::read_minix_image(dir.file("file.img"));
    EXPECT_TRUE(fs.problems.empty()) << st::describe_problems(fs);
    // Zone 107 is missing from the data zones on purpose and must turn up only among the indirect
    // ones.
    EXPECT_EQ(fs.inode(2).data_zones,
              (std::vector<std::uint32_t>{100, 101, 102, 103, 104, 105, 106, 108}));
    EXPECT_EQ(fs.inode(2).indirect_zones, std::vector<std::uint32_t>{107});
    ASSERT_EQ(fs.root_entries.size(), 3u);
    EXPECT_EQ(fs.root_entries[2].name, ".badblocks");
}

// Each case changes a fresh copy of the good image and looks for its text anywhere in the report.
// One change may cause several problems, so the cases do not claim that theirs is the only one.
TEST(MinixReader, ReportsWhatIsWrong) {
    struct Case {
        const char* problem;  // a part of the report
        std::function<void(std::vector<std::uint8_t>&)> spoil;
    };
    // Several values sit just past a limit. An inode count of 8192 needs 8193 bits with the
    // reserved bit 0, one more than a 1024-byte map holds. A root size of 2048 needs two zones
    // where the root has one, and 70 is no multiple of the 32-byte entry.
    const Case cases[] = {
        {"bad magic", [](auto& b) { put16(b, 1024 + 16, 0x1234); }},
        {"zone size exponent 1", [](auto& b) { put16(b, 1024 + 10, 1); }},
        {"first data zone 4 not above 4", [](auto& b) { put16(b, 1024 + 8, 4); }},
        {"but the areas end at 19", [](auto& b) { put16(b, 1024 + 8, 20); }},
        {"not above 4 and below the zone count", [](auto& b) { put16(b, 1024 + 2, 19); }},
        {"s_max_size", [](auto& b) { b[1024 + 13] = 0; }},
        {"inode bitmap too small", [](auto& b) { put16(b, 1024, 8192); }},
        {"zone bitmap too small", [](auto& b) { put16(b, 1024 + 6, 0); }},
        {"zone 19 claimed but not marked", [](auto& b) { set_bit(b, ZMAP, 1, false); }},
        {"zone 30 marked but not claimed", [](auto& b) { set_bit(b, ZMAP, zbit(30), true); }},
        {"zone bitmap bit 8191 past the zone count clear",
         [](auto& b) { set_bit(b, ZMAP, 8191, false); }},
        {"zone bitmap bit 0 clear", [](auto& b) { set_bit(b, ZMAP, 0, false); }},
        {"inode bitmap bit 3 disagrees", [](auto& b) { set_bit(b, IMAP, 3, true); }},
        {"inode bitmap bit 1 disagrees", [](auto& b) { set_bit(b, IMAP, 1, false); }},
        {"inode bitmap bit 8191 past the inode count clear",
         [](auto& b) { set_bit(b, IMAP, 8191, false); }},
        {"root size not a whole number", [](auto& b) { put16(b, INODES + 4, 70); }},
        {"inode 1 of size 2048 has 1 data zones", [](auto& b) { put16(b, INODES + 4, 2048); }},
        {"root does not begin with", [](auto& b) { b[ROOT + 2] = 'x'; }},
        {"root link count 3", [](auto& b) { b[INODES + 13] = 3; }},
        {"superblock bytes 24 to 1023 not zero", [](auto& b) { b[1024 + 500] = 1; }},
        {"superblock bytes 24 to 1023 not zero", [](auto& b) { b[1024 + 1023] = 1; }},
        {"inode 5 is free but not blank", [](auto& b) { put16(b, INODES + 4 * 32 + 14, 40); }},
        {"inode 2 in use but not in the root",
         [](auto& b) {
             add_file(b);
             // Inode number 0 marks a directory slot as free, so inode 2 stays marked in the
             // bitmap while no entry names it.
             put16(b, ROOT + 64, 0);
         }},
        {"entry .badblocks names a free inode 3",
         [](auto& b) {
             add_file(b);
             // Inode 3 was never marked in use, so the entry points at a free inode.
             put16(b, ROOT + 64, 3);
         }},
        {"zone 19 claimed by inode 1 and inode 2",
         [](auto& b) {
             add_file(b);
             // Zone 19 already belongs to the root directory. Zone 100 is left marked without an
             // owner, which is a further problem in the same report.
             put16(b, INODES + 32 + 14, 19);
         }},
        {"inode 2 data zone 1440 outside the data zones",
         [](auto& b) {
             add_file(b);
             // Zones are numbered from 0, so 1439 is the last and 1440 the first number out of
             // range.
             put16(b, INODES + 32 + 14, 1440);
         }},
        {"indirect zone 107 has an entry after a zero entry",
         [](auto& b) {
             add_file(b);
             // Entries are two bytes each: 108 stays first, the second is zero and the third is
             // 109, which makes a gap in the list.
             put16(b, 107 * 1024 + 2, 0);
             put16(b, 107 * 1024 + 4, 109);
         }},
        {"is shorter than 1440 blocks", [](auto& b) { b.resize(1000 * 1024); }},
        {"indirect zone 107 names no zone",
         [](auto& b) {
             add_file(b);
             // Clearing the only entry leaves an indirect block that is claimed but leads to no
             // data.
             put16(b, 107 * 1024, 0);
         }},
        // A character device keeps its number in the first slot, and no zone.
        {"inode 2 has no data but zone slot 1 set",
         [](auto& b) {
             add_file(b);
             // The mode becomes a character device with permissions 0644. Slot 0 then holds a
             // device number, while slots 1 to 6 still hold the zones from add_file, and slot 1 is
             // the one reported.
             put16(b, INODES + 32, 0x21A4);
             put16(b, INODES + 32 + 4, 0);
             put16(b, INODES + 32 + 14, 0x0103);
         }},
    };
    st::TempDir dir;
    const auto good = good_image(dir);
    for (const auto& c : cases) {
        // The copy keeps one case's damage out of the next.
        auto b = good;
        c.spoil(b);
        st::write_bytes(dir.file("bad.img"), b);
        auto fs = st::read_minix_image(dir.file("bad.img"));
        auto report = st::describe_problems(fs);
        EXPECT_NE(report.find(c.problem), std::string::npos)
            << "wanted: " << c.problem << "\ngot:\n"
            << report;
    }
}

// Inode 2 as a directory, the root's third entry, in zone 100, holding inode 3,
// an empty file "file".
void add_subdirectory(std::vector<std::uint8_t>& b) {
    // Inodes 2 and 3 are neighbours, so the loop below clears both as one run of 64 bytes.
    std::size_t dir = INODES + 32, file = INODES + 2 * 32;
    for (std::size_t i = dir; i < dir + 2 * 32; ++i)
        b[i] = 0;
    // Mode 0x41ED is a directory with permissions 0755. Its two links are the root's entry for it
    // and its own ".".
    put16(b, dir, 0x41ED);
    b[dir + 13] = 2;
    put16(b, dir + 4, 3 * 32);
    put16(b, dir + 14, 100);
    put16(b, file, 0x81A4);
    b[file + 13] = 1;
    const std::size_t block = 100 * 1024;
    for (std::size_t i = block; i < block + 1024; ++i)
        b[i] = 0;
    // An entry is a 16-bit inode number followed by the name at byte 2. The names are copied
    // without a terminator, so the block must be zeroed first for them to end properly.
    const std::pair<std::uint32_t, const char*> entries[] = {{2, "."}, {1, ".."}, {3, "file"}};
    for (std::size_t i = 0; i < 3; ++i) {
        put16(b, block + 32 * i, entries[i].first);
        std::copy_n(entries[i].second, std::strlen(entries[i].second), &b[block + 32 * i + 2]);
    }
    set_bit(b, ZMAP, zbit(100), true);
    set_bit(b, IMAP, 2, true);
    set_bit(b, IMAP, 3, true);
    // As in add_file, the root's third slot is reused, so the subdirectory goes by the name
    // already stored there.
    put16(b, ROOT + 64, 2);
    put16(b, INODES + 4, 96);
    b[INODES + 13] = 3;  // the root: "..", "." and sub's ".."
}

using Judged = std::tuple<st::MinixProblemKind, std::uint32_t, std::string>;

// Reduces each problem to a tuple, so that a whole list can be compared with one EXPECT_EQ. The
// order is kept and therefore matters in the expected lists.
std::vector<Judged> judged(const std::vector<st::MinixProblem>& problems) {
    std::vector<Judged> out;
    for (const auto& p : problems)
        out.emplace_back(p.kind, p.inode, p.text);
    return out;
}

// The tree walk reaches files below the root, which a fresh image's rule
// does not allow, and judges every link count against the entries.
TEST(MinixTree, JudgesTheWholeTreeBelowTheRoot) {
    using K = st::MinixProblemKind;
    st::TempDir dir;
    auto good = good_image(dir);
    add_subdirectory(good);
    st::write_bytes(dir.file("tree.img"), good);
    auto fs = st::read_minix_image(dir.file("tree.img"));
    // Reading the image judges names against the root alone, so inode 3 is a finding even in this
    // good tree. judge_tree is expected to drop that finding once the walk reaches the file
    // through its directory.
    EXPECT_EQ(judged(fs.findings),
              (std::vector<Judged>{{K::not_in_root, 3, "inode 3 in use but not in the root"}}));
    EXPECT_EQ(judged(st::judge_tree(fs, dir.file("tree.img"))), std::vector<Judged>{});

    struct Case {
        const char* what;
        std::function<void(std::vector<std::uint8_t>&)> spoil;
        std::vector<Judged> problems;
    };
    const std::size_t sub = 100 * 1024;
    // The lists are complete and in order. A not_in_root finding stays only where the walk does
    // not reach inode 3 either, and then in_no_directory comes with it. An inode that no directory
    // names gets no link count problem as well.
    const Case cases[] = {
        {"a file named in the directory's second block",
         [&](auto& b) {
             // A block holds 32 entries, so a size of 1024 + 32 makes 33 entries, the last of them
             // alone in the second zone.
             put16(b, INODES + 32 + 4, 1024 + 32);
             put16(b, INODES + 32 + 16, 101);
             set_bit(b, ZMAP, zbit(101), true);
             // The entry must be copied before its old slot is cleared further down. The emptied
             // slot remains inside the directory's size as a free entry, which the walk has to
             // step over.
             std::copy_n(&b[sub + 64], 32, &b[101 * 1024]);
             std::fill_n(&b[101 * 1024 + 32], 1024 - 32, 0);
             std::fill_n(&b[sub + 64], 32, 0);
         },
         {}},
        {"a file with a link too many",
         [](auto& b) { b[INODES + 2 * 32 + 13] = 2; },
         {{K::link_count, 3, "inode 3 has 2 links, 1 entries name it"}}},
        {"a directory with a link too many",
         [](auto& b) { b[INODES + 32 + 13] = 3; },
         {{K::link_count, 2, "inode 2 has 3 links, 2 entries name it"}}},
        {"a file no directory names",
         [&](auto& b) { put16(b, sub + 64, 0); },
         {{K::not_in_root, 3, "inode 3 in use but not in the root"},
          {K::in_no_directory, 3, "inode 3 in use but in no directory"}}},
        {"an entry naming a free inode",
         [&](auto& b) { put16(b, sub + 64, 9); },
         {{K::not_in_root, 3, "inode 3 in use but not in the root"},
          {K::free_inode_named, 9, "directory 2 entry file names free inode 9"},
          {K::in_no_directory, 3, "inode 3 in use but in no directory"}}},
        {"the directory's zone past the image's end",
         [](auto& b) {
             // Zone 1200 is below the zone count of 1440 but past the 1000 blocks left in the
             // file, so it is a valid number that cannot be read. Moving the bitmap bit from 100
             // to 1200 keeps the map in agreement with the inode. The unread "." and ".." must not
             // lead to link count problems.
             b.resize(1000 * 1024);
             put16(b, INODES + 32 + 14, 1200);
             set_bit(b, ZMAP, zbit(100), false);
             set_bit(b, ZMAP, zbit(1200), true);
         },
         {{K::superblock, 0, "the image (1024000 bytes) is shorter than 1440 blocks of 1024 bytes"},
          {K::not_in_root, 3, "inode 3 in use but not in the root"},
          {K::unreadable, 2, "cannot read directory 2"},
          {K::in_no_directory, 3, "inode 3 in use but in no directory"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = good;
        c.spoil(b);
        st::write_bytes(dir.file("bad.img"), b);
        auto spoilt = st::read_minix_image(dir.file("bad.img"));
        EXPECT_EQ(judged(st::judge_tree(spoilt, dir.file("bad.img"))), c.problems);
    }
}

// Images that volinit did not make: testing/tests/minix_images/make-images
// writes them field by field at their byte offsets.
const std::string IMAGES = st::source_dir() + "/testing/tests/minix_images/";

// gzip writes to its standard output, and the captured string holds the image with its zero bytes.
// A failure is recorded without stopping the test, and the output so far is returned.
std::string unpack(const std::string& gz) {
    auto r = st::run("/bin/gzip", {"-dc", gz});
    EXPECT_TRUE(r.exited && r.status == 0) << st::describe(r);
    return r.out;
}

// The name is given without ".gz". The result is a copy in dir, so a test can spoil it and leave
// the committed image alone.
std::string fixture(const st::TempDir& dir, const std::string& name) {
    const std::string path = dir.file(name);
    st::write_file(path, unpack(IMAGES + name + ".gz"));
    return path;
}

TEST(MinixReader, AcceptsAGoodImageVolinitDidNotMake) {
    st::TempDir dir;
    auto fs = st::read_minix_image(fixture(dir, "good.img"));
    EXPECT_TRUE(fs.problems.empty()) << st::describe_problems(fs);
    EXPECT_EQ(fs.s_magic, 0x137F);
    EXPECT_EQ(fs.s_ninodes, 32);
    EXPECT_EQ(fs.zone_count, 64u);
    // One block each for the boot block, the superblock, the inode map, the zone map and the 32
    // inodes of 32 bytes puts the first data zone at 5.
    EXPECT_EQ(fs.s_firstdatazone, 5);
    ASSERT_EQ(fs.root_entries.size(), 4u);
    EXPECT_EQ(fs.root_entries[2].name, "hello");
    EXPECT_EQ(fs.root_entries[3].name, "big");
    EXPECT_EQ(fs.inode(2).size, 6u);
    EXPECT_EQ(fs.inode(2).mtime, 946684800u);
    EXPECT_EQ(fs.inode(2).data_zones, std::vector<std::uint32_t>{6});
    // Seven direct zones, then 15, reached through the indirect block in zone 14.
    EXPECT_EQ(fs.inode(3).data_zones, (std::vector<std::uint32_t>{7, 8, 9, 10, 11, 12, 13, 15}));
    EXPECT_EQ(fs.inode(3).indirect_zones, std::vector<std::uint32_t>{14});
    EXPECT_TRUE(fs.zone_bit(15));
    // Zone 15 is the last in use and inode 3 the last taken, so the next of each must read as
    // free.
    EXPECT_FALSE(fs.zone_bit(16));
    EXPECT_FALSE(fs.inode_bit(4));
}

TEST(MinixReader, AcceptsVersion3ImagesVolinitDidNotMake) {
    struct Case {
        const char* name;
        // Here hello is the inode number of the file of that name, and first_data_zone follows
        // from the other numbers. For the larger image, 65601 inode bits need three 4096-byte
        // blocks, the zone map one and the 64-byte inodes 1025; with the two blocks before the
        // maps that makes 1031.
        std::uint32_t block_size, inodes, zones, first_data_zone, hello;
    };
    const Case cases[] = {
        {"good-v3-1024.img", 1024, 32, 64, 6, 2},
        // The superblock inside block 0, block 1 unused, the maps from block 2
        // of 4096 bytes; "hello" is an inode number no 16-bit field holds.
        {"good-v3-4096.img", 4096, 65600, 1100, 1031, 65600},
    };
    st::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fs = st::read_minix_image(fixture(dir, c.name));
        EXPECT_TRUE(fs.problems.empty()) << st::describe_problems(fs);
        EXPECT_EQ(fs.version, 3);
        EXPECT_EQ(fs.s_magic, 0x4D5A);
        EXPECT_EQ(fs.block_size, c.block_size);
        EXPECT_EQ(fs.name_length, 60);
        // An entry is a 32-bit inode number and 60 bytes of name.
        EXPECT_EQ(fs.dir_entry_size, 64);
        EXPECT_EQ(fs.ninodes, c.inodes);
        EXPECT_EQ(fs.zone_count, c.zones);
        EXPECT_EQ(fs.s_firstdatazone, c.first_data_zone);
        ASSERT_EQ(fs.root_entries.size(), 4u);
        EXPECT_EQ(fs.root_entries[2].name, "hello");
        // A reader that cut the number to 16 bits would see 64 in place of 65600.
        EXPECT_EQ(fs.root_entries[2].inode, c.hello);
        EXPECT_EQ(fs.inode(c.hello).size, 6u);
        // Both images lay out their files alike from the first data zone on, so one set of offsets
        // serves both: f + 9 is the indirect block and f + 10 the last zone in use.
        const std::uint32_t f = c.first_data_zone;
        EXPECT_EQ(fs.inode(c.hello).data_zones, std::vector<std::uint32_t>{f + 1});
        EXPECT_EQ(
            fs.inode(3).data_zones,
            (std::vector<std::uint32_t>{f + 2, f + 3, f + 4, f + 5, f + 6, f + 7, f + 8, f + 10}));
        EXPECT_EQ(fs.inode(3).indirect_zones, std::vector<std::uint32_t>{f + 9});
        EXPECT_TRUE(fs.zone_bit(f + 10));
        EXPECT_FALSE(fs.zone_bit(f + 11));
    }
}

// Each case spoils one thing of the 4096-byte version 3 image: the checks the
// kernel makes at mount and the consistency of what the superblock says.
TEST(MinixReader, ReportsWhatIsWrongWithAVersion3Image) {
    // The superblock stays at byte 1024 whatever the block size, so it is not a multiple of BS.
    constexpr std::size_t SB = 1024, BS = 4096, FIRST = 1031;
    // This INODES hides the version 1 constant of the same name. The 2 + 3 + 1 blocks are those
    // before the maps, the inode map and the zone map.
    constexpr std::size_t INODES = (2 + 3 + 1) * BS, BIG_INDIRECT = (FIRST + 9) * BS;
    struct Case {
        const char* problem;
        std::function<void(std::vector<std::uint8_t>&)> spoil;
    };
    // The map cases can be worked out from 32768 bits to a block: two blocks hold 65536 bits where
    // 65601 are needed, and 40000 zones need 38970 bits where the single zone map block is too
    // small. Fields of 32 bits whose upper half is not known to be zero take two put16 calls, as
    // s_max_size does.
    const Case cases[] = {
        {"block size 8192 not mountable", [](auto& b) { put16(b, SB + 28, 8192); }},
        {"block size 512 not mountable", [](auto& b) { put16(b, SB + 28, 512); }},
        {"block size 3072 not mountable", [](auto& b) { put16(b, SB + 28, 3072); }},
        {"zone size exponent 1", [](auto& b) { put16(b, SB + 12, 1); }},
        {"no zone bitmap blocks", [](auto& b) { put16(b, SB + 8, 0); }},
        {"no inode bitmap blocks", [](auto& b) { put16(b, SB + 6, 0); }},
        {"inode bitmap too small", [](auto& b) { put16(b, SB + 6, 2); }},
        {"zone bitmap too small", [](auto& b) { put16(b, SB + 20, 40000); }},
        {"but the areas end at 1031", [](auto& b) { put16(b, SB + 10, 1032); }},
        {"not above 4 and below the zone count", [](auto& b) { put16(b, SB + 20, 1031); }},
        {"superblock padding not zero", [](auto& b) { b[SB + 14] = 1; }},
        {"superblock bytes 32 to 1023 not zero", [](auto& b) { b[SB + 32] = 1; }},
        {"s_max_size 0", [](auto& b) { put16(b, SB + 16, 0), put16(b, SB + 18, 0); }},
        {"bad magic", [](auto& b) { put16(b, SB + 24, 0x4D5B); }},
        // 32-bit entries: the third follows the zero second one. In a regular
        // file the zero is a hole, and the third entry maps a block past the size.
        {"inode 3 has zone 1051 past its size",
         [](auto& b) { put16(b, BIG_INDIRECT + 8, FIRST + 20); }},
        {"inode bitmap bit 65600 disagrees", [](auto& b) { set_bit(b, 2 * BS, 65600, false); }},
        {"inode 65599 is free but not blank",
         [](auto& b) { put16(b, INODES + 65598 * 64 + 8, 1); }},
        {"is shorter than 1100 blocks of 4096 bytes", [](auto& b) { b.resize(1099 * BS); }},
    };
    st::TempDir dir;
    const auto good = st::read_bytes(fixture(dir, "good-v3-4096.img"));
    // The cases write at fixed offsets without checking bounds, so an image of another size must
    // stop the test here.
    ASSERT_EQ(good.size(), 1100 * BS);
    for (const auto& c : cases) {
        auto b = good;
        c.spoil(b);
        st::write_bytes(dir.file("bad.img"), b);
        auto report = st::describe_problems(st::read_minix_image(dir.file("bad.img")));
        EXPECT_NE(report.find(c.problem), std::string::npos)
            << "wanted: " << c.problem << "\ngot:\n"
            << report;
    }
}

// Unlike the substring checks, this compares the whole problem list, so a second problem caused by
// the same fault would fail. The image must also still count as readable.
TEST(MinixReader, NamesTheOneFaultOfEachBrokenImage) {
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"small-inode-map.img", {"inode bitmap too small for the inode count"}},
        {"free-entry.img", {"entry ghost names a free inode 4"}},
    };
    st::TempDir dir;
    for (const auto& [name, problems] : cases) {
        SCOPED_TRACE(name);
        auto fs = st::read_minix_image(fixture(dir, name));
        EXPECT_TRUE(fs.readable);
        EXPECT_EQ(fs.problems, problems);
    }
}

// The committed images are what their generator writes today.
TEST(MinixReader, ImagesMatchTheirGenerator) {
    st::TempDir dir;
    // The generator is given the directory to write its compressed images to.
    auto r = st::run(IMAGES + "make-images", {dir.path()});
    ASSERT_TRUE(r.exited && r.status == 0) << st::describe(r);
    for (const char* name : {"good.img", "small-inode-map.img", "free-entry.img",
                             "good-v3-1024.img", "good-v3-4096.img"}) {
        SCOPED_TRACE(name);
        const std::string committed = unpack(IMAGES + name + ".gz");
        EXPECT_EQ(committed.size() % 1024, 0u);
        // The unpacked bytes are compared because two gzip files can differ while holding the same
        // data. With EXPECT_TRUE a mismatch does not print two binary images.
        EXPECT_TRUE(unpack(dir.file(std::string(name) + ".gz")) == committed);
    }
}

}  // namespace
