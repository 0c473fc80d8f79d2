// SPDX-License-Identifier: GPL-2.0-or-later
// volinit -3: MINIX 3 filesystems of 1024-, 2048- and 4096-byte blocks. The
// figures come from a table worked out apart from the code (the room below
// the first data zone's 16-bit field); the images are judged by the
// independent reader, by their bytes, and where it reads them by fsck.minix.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iostream>

#include "volinit_support.h"

using namespace volinit_tests;
using namespace volinit;

namespace {

constexpr std::uint64_t KiB = 1024;

std::string summary3(std::uint64_t inodes, std::uint64_t blocks, std::uint64_t first,
                     std::uint32_t block_size) {
    return std::to_string(inodes) + " inodes\n" + std::to_string(blocks) +
           " blocks\nFirstdatazone=" + std::to_string(first) + " (" + std::to_string(first) +
           ")\nZonesize=" + std::to_string(block_size) + "\nMaxsize=2147483647\n\n";
}

std::vector<std::string> args3(std::uint32_t block_size, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"-3", "-B", std::to_string(block_size)};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// fsck.minix reads the 1024-byte-block images only (it takes every version 3
// block as 1024 bytes): a check, never a repair.
void expect_fsck_accepts(const std::string& image) {
    const std::string fsck = "/usr/sbin/fsck.minix";
    if (access(fsck.c_str(), X_OK) != 0) {
        std::cout << "fsck.minix is not installed: the reader alone judges " << image << "\n";
        return;
    }
    auto r = st::run(fsck, {"-f", image});
    EXPECT_TRUE(r.exited && r.status == 0) << st::describe(r);
}

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 | std::uint32_t{b.at(at + 3)} << 24;
}

std::uint32_t le16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b.at(at) | b.at(at + 1) << 8;
}

const Layout& layout_of(std::uint32_t block_size) {
    return *layout_chosen('3', block_size);
}

// The layout's figures by block size, block count and -i (0: the default).
// Worked out by hand from the areas' sizes: a map block holds block size * 8
// bits, a table block block size / 64 inodes, and the first data zone must
// stay at or below 65535 and below the block count.
struct Figures {
    std::uint32_t block_size;
    std::int32_t blocks, inodes_asked;
    std::uint32_t inodes, imap, zmap, table, first;
};
const Figures figure_cases[] = {
    {1024, 10, 0, 16, 1, 1, 1, 5},
    {1024, 65536, 0, 21856, 3, 8, 1366, 1379},
    {1024, 65536, 100, 112, 1, 8, 7, 18},
    {1024, 65536, 1046464, 1046464, 128, 1, 65404, 65535},  // the most: one data zone left
    // 64 GiB: blocks / 3 inodes do not fit; the table takes the room left.
    {1024, 67108864, 0, 915776, 112, 8185, 57236, 65535},
    {1024, 536895486, 0, 16, 1, 65531, 1, 65535},  // the largest count: one table block
    {2048, 65536, 0, 21856, 2, 4, 683, 691},
    {2048, 1048576, 2091008, 2091008, 128, 61, 65344, 65535},
    {2048, 33554432, 0, 2027648, 124, 2045, 63364, 65535},
    {2048, 1073725438, 0, 32, 1, 65531, 1, 65535},
    {4096, 10, 0, 64, 1, 1, 1, 5},
    {4096, 10, 320, 320, 1, 1, 5, 9},
    {4096, 65536, 100, 128, 1, 2, 2, 7},
    {4096, 262144, 0, 87424, 3, 8, 1366, 1379},
    {4096, 16777216, 0, 4153280, 127, 511, 64895, 65535},
    {4096, 2147385342, 0, 64, 1, 65531, 1, 65535},
};

TEST(Minix3Layout, FiguresForEachBlockSizeCountAndInodeCount) {
    for (const auto& c : figure_cases) {
        const std::string what = std::to_string(c.block_size) + " " + std::to_string(c.blocks) +
                                 " -i " + std::to_string(c.inodes_asked);
        const auto f = compute_layout(c.blocks, layout_of(c.block_size), c.inodes_asked);
        EXPECT_EQ(f.ninodes, c.inodes) << what;
        EXPECT_EQ(f.imap_blocks, c.imap) << what;
        EXPECT_EQ(f.zmap_blocks, c.zmap) << what;
        EXPECT_EQ(f.inode_blocks, c.table) << what;
        EXPECT_EQ(f.firstdatazone, c.first) << what;
    }
}

TEST(Minix3Layout, TheLargestCountsAndTheMostInodes) {
    struct Largest {
        std::uint32_t block_size;
        std::int32_t largest;
        std::uint64_t bad_blocks;  // what the bad-block file can hold
    };
    // One more block needs a 65532nd zone map block beside the inode map and
    // one table block: the first data zone would be 65536.
    const Largest largest[] = {
        {1024, 536895486, 65799},    // 7 + 256 + 256 * 256
        {2048, 1073725438, 262663},  // 7 + 512 + 512 * 512
        {4096, 2147385342, 524287},  // 2147483647 / 4096: the file's size must fit
    };
    for (const auto& c : largest) {
        SCOPED_TRACE(c.block_size);
        const Layout& layout = layout_of(c.block_size);
        EXPECT_EQ(largest_block_count(layout, 0), c.largest);
        EXPECT_EQ(layout.bad_block_capacity, c.bad_blocks);
        // Bad-block file of the largest size: its i_size in 32 bits, and the
        // zones it takes within the allocator's bound.
        EXPECT_LE(c.bad_blocks * c.block_size, 0x7FFFFFFFu);
        EXPECT_LE(zones_taken(layout, c.bad_blocks),
                  static_cast<std::uint32_t>(layout.most_zones_taken));
    }
    struct Most {
        std::uint32_t block_size;
        std::int32_t blocks;
        std::uint32_t most;
    };
    const Most most[] = {
        {1024, 10, 80},  // the first data zone below 10 leaves 5 table blocks
        {1024, 65536, 1046464}, {2048, 1048576, 2091008}, {4096, 10, 320},
        {4096, 65536, 4185856}, {4096, 2147385342, 64},
    };
    for (const auto& c : most)
        EXPECT_EQ(most_inodes_that_fit(c.blocks, layout_of(c.block_size)), c.most)
            << c.block_size << " " << c.blocks;
}

TEST(Minix3Layout, SettlesTheCountInBlocksOfTheChosenSize) {
    struct Case {
        std::uint32_t block_size;
        std::int32_t operand;    // 0: measured
        std::uint64_t measured;  // blocks of the chosen size
        std::int32_t inodes;     // -i
        BlockCount::Verdict verdict;
        std::int32_t blocks;
        std::int64_t named;  // the largest count, or the most inodes, the refusal names
    };
    const Case cases[] = {
        {1024, 0, 65536, 0, BlockCount::BUILD, 65536, 0},
        {4096, 0, 9, 0, BlockCount::TOO_FEW, 9, 0},
        {1024, 536895486, 0, 0, BlockCount::BUILD, 536895486, 0},
        {1024, 536895487, 0, 0, BlockCount::TOO_MANY, 536895487, 536895486},
        {2048, 1073725439, 0, 0, BlockCount::TOO_MANY, 1073725439, 1073725438},
        {4096, 2147385343, 0, 0, BlockCount::TOO_MANY, 2147385343, 2147385342},
        {4096, INT32_MAX, 0, 0, BlockCount::TOO_MANY, INT32_MAX, 2147385342},
        // A measured size past INT32_MAX blocks is refused, not cut.
        {4096, 0, std::uint64_t{1} << 32, 0, BlockCount::TOO_MANY, INT32_MAX, 2147385342},
        // Few inodes asked for do not save it: the zone map alone is too large.
        {1024, 536895487, 0, 16, BlockCount::TOO_MANY, 536895487, 536895486},
        {1024, 65536, 0, 1046464, BlockCount::BUILD, 65536, 0},
        {1024, 65536, 0, 1046465, BlockCount::TOO_MANY_INODES, 65536, 1046464},
        {4096, 10, 0, 321, BlockCount::TOO_MANY_INODES, 10, 320},
        // -100 is 4294967196 once read as a count: far more than fit.
        {4096, 65536, 0, -100, BlockCount::TOO_MANY_INODES, 65536, 4185856},
    };
    for (const auto& c : cases) {
        Settings s;
        s.layout = layout_chosen('3', c.block_size);
        s.block_count = c.operand;
        s.requested_inodes = c.inodes;
        const BlockCount count = settle_block_count(s, c.measured);
        const std::string what = std::to_string(c.block_size) + " " + std::to_string(c.operand) +
                                 " -i " + std::to_string(c.inodes);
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

struct ImageCase {
    const char* name;
    std::vector<std::string> args;
    std::uint64_t image_bytes;
    std::string count;  // empty: measured
    std::uint32_t block_size, inodes, blocks, first;
};
const ImageCase image_cases[] = {
    {"-3 alone: 1024-byte blocks, measured", {"-3"}, 64 << 20, "", 1024, 21856, 65536, 1379},
    {"2048 measured, the partial block left out", args3(2048), (64 << 20) + 1000, "", 2048, 10944,
     32768, 347},
    {"4096 measured", args3(4096), 64 << 20, "", 4096, 5504, 16384, 90},
    {"4096 smallest", args3(4096), 0, "10", 4096, 64, 10, 5},
    {"1024 inodes asked", args3(1024, {"-i", "100"}), 0, "65536", 1024, 112, 65536, 18},
    {"4096 inodes asked", args3(4096, {"-i", "100"}), 0, "65536", 4096, 128, 65536, 7},
    // More inodes than a 16-bit count holds: inode numbers of 32 bits.
    {"1024 inodes past 65535", args3(1024, {"-i", "70000"}), 0, "65536", 1024, 70000, 65536, 4394},
    {"2048 count in hexadecimal", args3(2048), 0, "0x2800", 2048, 3424, 10240, 111},
};

TEST(Minix3Image, WritesAFilesystemTheReaderAccepts) {
    for (const auto& c : image_cases) {
        SCOPED_TRACE(c.name);
        st::TempDir dir;
        const std::string img = dir.file("fs.img");
        st::make_image(img, c.image_bytes);
        auto args = c.args;
        args.push_back(img);
        if (!c.count.empty())
            args.push_back(c.count);
        auto r = run_volinit(args, {{"SOURCE_DATE_EPOCH", "1000000000"}});
        ASSERT_TRUE(r.exited && r.status == 0) << st::describe(r);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, summary3(c.inodes, c.blocks, c.first, c.block_size));
        struct stat st_img {};
        ASSERT_EQ(stat(img.c_str(), &st_img), 0);
        EXPECT_EQ(static_cast<std::uint64_t>(st_img.st_size),
                  std::max<std::uint64_t>(c.image_bytes, std::uint64_t{c.blocks} * c.block_size));

        auto fs = st::read_minix_image(img);
        expect_consistent(fs);
        EXPECT_EQ(fs.version, 3);
        EXPECT_EQ(fs.s_magic, 0x4D5A);
        EXPECT_EQ(fs.block_size, c.block_size);
        EXPECT_EQ(fs.s_disk_version, 0);
        EXPECT_EQ(fs.ninodes, c.inodes);
        EXPECT_EQ(fs.zone_count, c.blocks);
        EXPECT_EQ(fs.s_firstdatazone, c.first);
        EXPECT_EQ(fs.s_max_size, 0x7FFFFFFFu);
        const auto& root = fs.inode(1);
        EXPECT_EQ(root.mode, 0x41ED);
        EXPECT_EQ(root.nlinks, 2);
        EXPECT_EQ(root.size, 128u);
        EXPECT_EQ(root.mtime, 1000000000u);
        EXPECT_EQ(root.data_zones, std::vector<std::uint32_t>{c.first});
        EXPECT_FALSE(fs.inode(2).in_use());
        ASSERT_EQ(fs.root_entries.size(), 2u);
        EXPECT_EQ(fs.root_entries[0].name, ".");
        EXPECT_EQ(fs.root_entries[1].name, "..");
        // The third entry past the size: its 32-bit inode number cleared, its name kept.
        ASSERT_EQ(fs.root_block.size(), c.block_size);
        EXPECT_EQ(le32(fs.root_block, 128), 0u);
        EXPECT_EQ(std::string(fs.root_block.begin() + 132, fs.root_block.begin() + 142),
                  ".badblocks");
        if (c.block_size == 1024)
            expect_fsck_accepts(img);
    }
}

// Every area at its byte offset: the superblock at byte 1024 whatever the
// block size, the maps from block 2; the rest of block 0, block 1 and the
// data zones but the root's and the bad-block file's are left as they were.
TEST(Minix3Image, EveryAreaByteForByteAndNothingElseWritten) {
    for (const std::uint32_t bs : {1024u, 2048u, 4096u}) {
        SCOPED_TRACE(bs);
        st::TempDir dir;
        const std::string img = dir.file("fs.img");
        const std::uint32_t blocks = 4096;
        st::make_pattern_image(img, blocks * bs);
        const auto before = st::read_bytes(img);
        // Nine bad zones: seven direct, two through the single-indirect block.
        std::vector<std::uint32_t> bad;
        for (std::uint32_t z = 0; z < 9; ++z)
            bad.push_back(1000 + 3 * z);
        std::string list;
        for (auto z : bad)
            list += std::to_string(z) + "\n";
        st::write_file(dir.file("bad"), list);
        auto r = run_volinit(args3(bs, {"-l", dir.file("bad"), img}),
                             {{"SOURCE_DATE_EPOCH", "1000000000"}});
        ASSERT_TRUE(r.exited && r.status == 0) << st::describe(r);
        const std::uint32_t inodes = ((blocks / 3) + bs / 64 - 1) / (bs / 64) * (bs / 64);
        const std::uint32_t table = inodes / (bs / 64);
        const std::uint32_t first = 2 + 1 + 1 + table;
        EXPECT_EQ(r.out, summary3(inodes, blocks, first, bs) + "9 bad blocks\n");
        const auto after = st::read_bytes(img);
        auto fs = st::read_minix_image(img);
        expect_consistent(fs);
        ASSERT_EQ(fs.s_firstdatazone, first);
        const std::uint32_t indirect = first + 1;  // taken right after the root's zone
        expect_untouched_outside(before, after,
                                 {{0, 512},
                                  {1024, 2048},
                                  {2 * bs, std::uint64_t{first} * bs},
                                  {std::uint64_t{first} * bs, std::uint64_t{first + 2} * bs}});
        EXPECT_EQ(fs.inode(2).indirect_zones, std::vector<std::uint32_t>{indirect});

        for (std::size_t i = 0; i < 512; ++i)
            ASSERT_EQ(after[i], 0) << "boot block byte " << i;
        // The superblock, field by field.
        const std::size_t sb = 1024;
        EXPECT_EQ(le32(after, sb + 0), inodes);
        EXPECT_EQ(le16(after, sb + 4), 0u);  // s_pad0
        EXPECT_EQ(le16(after, sb + 6), 1u);  // s_imap_blocks
        EXPECT_EQ(le16(after, sb + 8), 1u);  // s_zmap_blocks
        EXPECT_EQ(le16(after, sb + 10), first);
        EXPECT_EQ(le16(after, sb + 12), 0u);  // s_log_zone_size
        EXPECT_EQ(le16(after, sb + 14), 0u);  // s_pad1
        EXPECT_EQ(le32(after, sb + 16), 0x7FFFFFFFu);
        EXPECT_EQ(le32(after, sb + 20), blocks);
        EXPECT_EQ(le16(after, sb + 24), 0x4D5Au);
        EXPECT_EQ(le16(after, sb + 26), 0u);  // s_pad2
        EXPECT_EQ(le16(after, sb + 28), bs);
        for (std::size_t i = sb + 30; i < sb + 1024; ++i)
            ASSERT_EQ(after[i], 0) << "superblock byte " << i - sb;

        // Inode map: bits 0, 1 (root), 2 (bad blocks) and past the count set.
        const std::size_t imap = 2 * bs;
        EXPECT_EQ(after[imap], 0x07);
        for (std::uint32_t n = 3; n <= inodes; ++n)
            ASSERT_FALSE((after[imap + n / 8] >> (n % 8)) & 1) << "inode bit " << n;
        for (std::size_t n = std::size_t{inodes} + 1; n < std::size_t{bs} * 8; ++n)
            ASSERT_TRUE((after[imap + n / 8] >> (n % 8)) & 1) << "inode bit " << n;
        // Zone map: bit 0, the root's and the indirect block's zones, the bad
        // zones, and every bit past the last zone.
        const std::size_t zmap = 3 * bs;
        for (std::uint64_t bit = 0; bit < std::uint64_t{bs} * 8; ++bit) {
            const std::uint64_t zone = bit + first - 1;
            bool used = bit == 0 || zone == first || zone == indirect || zone >= blocks;
            for (auto z : bad)
                used = used || zone == z;
            ASSERT_EQ(static_cast<bool>(
                          (after[zmap + static_cast<std::size_t>(bit / 8)] >> (bit % 8)) & 1),
                      used)
                << "zone bit " << bit;
        }

        // Inode 1 and inode 2 as 64-byte records; every other record zero.
        const std::size_t itab = 4 * std::size_t{bs};
        EXPECT_EQ(le16(after, itab + 0), 0x41EDu);
        EXPECT_EQ(le16(after, itab + 2), 2u);
        EXPECT_EQ(le32(after, itab + 8), 192u);  // three 64-byte entries
        for (std::size_t t = 12; t < 24; t += 4)
            EXPECT_EQ(le32(after, itab + t), 1000000000u);
        EXPECT_EQ(le32(after, itab + 24), first);
        const std::size_t i2 = itab + 64;
        EXPECT_EQ(le16(after, i2 + 0), 0x8000u);
        EXPECT_EQ(le16(after, i2 + 2), 1u);
        EXPECT_EQ(le32(after, i2 + 8), 9 * bs);
        for (std::size_t k = 0; k < 7; ++k)
            EXPECT_EQ(le32(after, i2 + 24 + 4 * k), bad[k]);
        EXPECT_EQ(le32(after, i2 + 24 + 28), indirect);
        EXPECT_EQ(le32(after, i2 + 24 + 32), 0u);
        for (std::size_t i = itab + 128; i < std::size_t{first} * bs; ++i)
            ASSERT_EQ(after[i], 0) << "inode table byte " << i - itab;

        // The root directory: ".", "..", ".badblocks" as 32-bit numbers and 60-byte names.
        const std::size_t root = std::size_t{first} * bs;
        const char* names[] = {".", "..", ".badblocks"};
        const std::uint32_t numbers[] = {1, 1, 2};
        for (std::size_t e = 0; e < 3; ++e) {
            EXPECT_EQ(le32(after, root + 64 * e), numbers[e]);
            std::string name(after.begin() + static_cast<long>(root + 64 * e + 4),
                             after.begin() + static_cast<long>(root + 64 * e + 64));
            EXPECT_EQ(name, std::string(names[e]) + std::string(60 - std::strlen(names[e]), '\0'));
        }
        for (std::size_t i = root + 192; i < root + bs; ++i)
            ASSERT_EQ(after[i], 0) << "root block byte " << i - root;
        // The indirect block: the last two bad zones, then zeros to the block's end.
        const std::size_t ind = std::size_t{indirect} * bs;
        EXPECT_EQ(le32(after, ind), bad[7]);
        EXPECT_EQ(le32(after, ind + 4), bad[8]);
        for (std::size_t i = ind + 8; i < ind + bs; ++i)
            ASSERT_EQ(after[i], 0) << "indirect block byte " << i - ind;
        if (bs == 1024)
            expect_fsck_accepts(img);
    }
}

// Bad blocks that reach the double-indirect block, whose entries name
// indirect blocks of block size / 4 zone numbers.
TEST(Minix3Image, BadBlocksThroughTheDoubleIndirectBlock) {
    for (const std::uint32_t bs : {1024u, 2048u, 4096u}) {
        SCOPED_TRACE(bs);
        st::TempDir dir;
        const std::string img = dir.file("fs.img");
        const std::uint32_t n = bs / 4;
        const std::uint32_t count = 7 + n + n + 3;  // two indirect blocks under the double
        const std::uint32_t blocks = 2 * count + 2000;
        st::make_image(img, std::uint64_t{blocks} * bs);
        std::vector<std::uint32_t> bad;
        for (std::uint32_t k = 0; k < count; ++k)
            bad.push_back(blocks - 1 - 2 * k);  // the last zone among them
        std::string list;
        for (auto z : bad)
            list += std::to_string(z) + " ";
        st::write_file(dir.file("bad"), list);
        auto r = run_volinit(args3(bs, {"-l", dir.file("bad"), img}));
        ASSERT_TRUE(r.exited && r.status == 0) << st::describe(r);
        EXPECT_TRUE(r.out.ends_with(std::to_string(count) + " bad blocks\n")) << r.out;
        auto fs = st::read_minix_image(img);
        expect_consistent(fs);
        std::sort(bad.begin(), bad.end());
        const auto& file = fs.inode(2);
        EXPECT_EQ(file.size, count * bs);
        EXPECT_EQ(file.data_zones, bad);
        // Single, double, and the two under the double: ascending after the root's zone.
        const std::uint32_t f = fs.s_firstdatazone;
        EXPECT_EQ(file.indirect_zones, (std::vector<std::uint32_t>{f + 1, f + 2, f + 3, f + 4}));
        EXPECT_EQ(file.zone[9], 0u);
        ASSERT_EQ(fs.root_entries.size(), 3u);
        EXPECT_EQ(fs.root_entries[2].name, ".badblocks");
        EXPECT_EQ(fs.root_entries[2].inode, 2u);
        if (bs == 1024)
            expect_fsck_accepts(img);
    }
}

// The largest count of a block size is built, sparse; one more is refused
// before anything is touched, as version 2 refuses its own.
TEST(Minix3Image, TheLargestCountIsBuiltAndOneMoreRefused) {
    struct Case {
        std::uint32_t block_size;
        std::int64_t largest;
        bool build;  // the largest is built too (a sparse file of its size)
    };
    const Case cases[] = {
        {1024, 536895486, true},  // 512 GiB, 64 MiB of maps
        {2048, 1073725438, false},
        {4096, 2147385342, true},  // 8 TiB, 256 MiB of maps
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.block_size);
        st::TempDir dir;
        const std::string img = dir.file("fs.img");
        st::make_pattern_image(img, 64 * KiB);
        const auto before = st::read_bytes(img);
        auto r = run_volinit(args3(c.block_size, {img, std::to_string(c.largest + 1)}));
        EXPECT_TRUE(r.exited && r.status == 8) << st::describe(r);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "volinit: " + img + ": " + std::to_string(c.largest + 1) +
                             " blocks do not fit a MINIX 3 filesystem of " +
                             std::to_string(c.block_size) +
                             "-byte blocks; the largest block count that works is " +
                             std::to_string(c.largest) + "\n");
        EXPECT_EQ(st::read_bytes(img), before);
        if (!c.build)
            continue;
        const std::string big = dir.file("big.img");
        st::make_image(big, 0);
        r = run_volinit(args3(c.block_size, {big, std::to_string(c.largest)}));
        ASSERT_TRUE(r.exited && r.status == 0) << st::describe(r);
        const std::uint32_t inodes = c.block_size / 64;
        EXPECT_EQ(r.out,
                  summary3(inodes, static_cast<std::uint64_t>(c.largest), 65535, c.block_size));
        auto fs = st::read_minix_image(big);
        expect_consistent(fs);
        EXPECT_EQ(fs.s_zmap_blocks, 65531);
        EXPECT_EQ(fs.zone_count, static_cast<std::uint32_t>(c.largest));
        unlink(big.c_str());
    }
}

TEST(Minix3Image, AnInodeCountThatCannotFitIsRefusedBeforeAnythingIsWritten) {
    struct Case {
        std::uint32_t block_size;
        std::string inodes, count;
        std::string message;
    };
    const Case cases[] = {
        {1024, "1046465", "65536",
         "1046465 inodes do not fit a MINIX 3 filesystem of 65536 blocks; the most that fit are "
         "1046464"},
        {4096, "321", "10",
         "321 inodes do not fit a MINIX 3 filesystem of 10 blocks; the most that fit are 320"},
        {4096, "-100", "65536",
         "-100 inodes do not fit a MINIX 3 filesystem of 65536 blocks; the most that fit are "
         "4185856"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inodes);
        st::TempDir dir;
        const std::string img = dir.file("fs.img");
        st::make_pattern_image(img, 64 * KiB);
        const auto before = st::read_bytes(img);
        auto r = run_volinit(args3(c.block_size, {"-i", c.inodes, img, c.count}));
        EXPECT_TRUE(r.exited && r.status == 8) << st::describe(r);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "volinit: " + img + ": " + c.message + "\n");
        EXPECT_EQ(st::read_bytes(img), before);
    }
}

TEST(Minix3CommandLine, CombinationsThatShowTheUsage) {
    const std::vector<std::vector<std::string>> cases = {
        {"-3", "-v"},         {"-v", "-3"},         {"-3", "-n", "14"},  {"-n30", "-3"},
        {"-B", "1024"},       {"-v", "-B", "4096"}, {"-3", "-B", "512"}, {"-3", "-B", "8192"},
        {"-3", "-B", "3000"}, {"-3", "-B", ""},     {"-3", "-B", "1k"},  {"-3", "-B", "-1024"},
        {"-3", "-i", "-1"},   {"-3", "-B"},
    };
    st::TempDir dir;
    const std::string img = dir.file("fs.img");
    st::make_pattern_image(img, 64 * KiB);
    const auto before = st::read_bytes(img);
    for (const auto& c : cases) {
        auto args = c;
        args.push_back(img);
        auto r = run_volinit(args);
        std::string line;
        for (const auto& a : c)
            line += "[" + a + "]";
        EXPECT_TRUE(r.exited && r.status == 16) << line << "\n" << st::describe(r);
        EXPECT_EQ(r.out, "") << line;
        EXPECT_EQ(r.err, USAGE) << line;
    }
    EXPECT_EQ(st::read_bytes(img), before);
}

// -c on a block device reads 16 filesystem blocks per read; an unreadable
// page marks the 4096-byte block it is.
TEST(Minix3Scan, SixteenFilesystemBlocksAtATime) {
    st::TempDir dir;
    const std::string image = dir.file("disk.img");
    st::make_image(image, 100 * 4096);
    st::Emulation emu(dir.path());
    emu.add_line("mtab none");
    emu.add_device("/dev/sdw", "block",
                   {{"image", image}, {"log_reads", "1"}, {"bad_blocks", "200-203"}});
    auto r = st::run(st::volinit_path(), args3(4096, {"-c", "/dev/sdw"}), emu.env());
    ASSERT_TRUE(r.exited && r.status == 0) << st::describe(r);
    EXPECT_EQ(r.out, summary3(64, 100, 5, 4096) + "one bad block\n");
    // The scan's reads, after the search for earlier signatures, which ends
    // by giving the descriptor its readahead back.
    const auto log = emu.log_lines();
    auto from = std::find(log.begin(), log.end(), "fadvise /dev/sdw offset=0 len=0 NORMAL");
    ASSERT_NE(from, log.end());
    std::vector<std::string> reads;
    for (auto line = from + 1; line != log.end(); ++line)
        if (line->starts_with("read /dev/sdw offset=") && line->find(" -> ") != std::string::npos)
            reads.push_back(line->substr(14));
    EXPECT_EQ(reads, (std::vector<std::string>{
                         "offset=0 count=65536 -> 65536",
                         "offset=65536 count=65536 -> 65536",
                         "offset=131072 count=65536 -> 65536",
                         // The chunk at block 48 stops at 50, the block with the bad sectors.
                         "offset=196608 count=65536 -> 8192",
                         "offset=204800 count=4096 -> EIO",  // the device asked, past the cache
                         // The scan goes on right after block 50; the last chunk is block 99.
                         "offset=208896 count=65536 -> 65536",
                         "offset=274432 count=65536 -> 65536",
                         "offset=339968 count=65536 -> 65536",
                         "offset=405504 count=4096 -> 4096",
                     }));
    auto fs = st::read_minix_image(image);
    expect_consistent(fs);
    EXPECT_EQ(fs.inode(2).data_zones, std::vector<std::uint32_t>{50});
    EXPECT_EQ(fs.inode(2).size, 4096u);
}

// The checks before the first write, in blocks of the chosen size: a mounted
// target, and a block device smaller than the count.
TEST(Minix3Checks, MountedAndTooSmallTargetsAreRefusedInFilesystemBlocks) {
    st::TempDir dir;
    const std::string img = dir.file("fs.img");
    st::make_pattern_image(img, 100 * 4096);
    const auto before = st::read_bytes(img);
    st::write_file(dir.file("mtab"), img + " /mnt minix rw 0 0\n");
    st::Emulation mounted(dir.path());
    mounted.add_line("mtab " + dir.file("mtab"));
    auto r = run_volinit(args3(4096, {img}), mounted.env());
    EXPECT_EQ(r.status, 8) << st::describe(r);
    EXPECT_EQ(r.err, "volinit: " + img + " is mounted; will not make a filesystem here!\n");
    EXPECT_EQ(st::read_bytes(img), before);

    st::TempDir devdir;
    st::Emulation emu(devdir.path());
    emu.add_line("mtab none");
    emu.add_device("/dev/sdw", "block", {{"image", img}});
    r = st::run(st::volinit_path(), args3(4096, {"/dev/sdw", "101"}), emu.env());
    EXPECT_EQ(r.status, 8) << st::describe(r);
    EXPECT_EQ(r.err,
              "volinit: /dev/sdw has only 100 blocks; the block count 101 is larger than the "
              "device\n");
    EXPECT_EQ(st::read_bytes(img), before);
    r = st::run(st::volinit_path(), args3(4096, {"/dev/sdw", "100"}), emu.env());
    EXPECT_EQ(r.status, 0) << st::describe(r);
    auto fs = st::read_minix_image(img);
    expect_consistent(fs);
    EXPECT_EQ(fs.zone_count, 100u);
}

}  // namespace
