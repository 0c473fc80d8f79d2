// SPDX-License-Identifier: GPL-2.0-or-later
// volinit end to end on image files: the filesystem it writes, the bytes it
// leaves alone, its command line and its messages.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <iostream>

#include "volinit_support.h"

using namespace volinit_tests;

namespace {

// Runs volinit on temporary image files and checks its exit status, its messages and the bytes it
// leaves. Successful runs are read back with read_minix_image and compared with layouts worked out
// beforehand; refused or failed runs must leave the file's size alone. Sparse files of 1 TiB and 4
// TiB and a pair of counts on either side of the limit cover large sizes. The last test needs
// root, since it starts volinit as other users to see which owner the root inode gets.
constexpr std::uint64_t KiB = 1024;

struct ImageCase {
    const char* name;
    const TestLayout* layout;
    std::vector<std::string> options;  // after the layout's own
    std::uint64_t image_bytes;
    std::string count;  // block count operand, empty for none
    // What the image must hold afterwards.
    std::uint32_t inodes, blocks, first_data_zone;
    std::uint16_t magic;
    int name_length;
    const char* epoch = nullptr;  // SOURCE_DATE_EPOCH, or the clock
    // Standard error, the image's path for @IMG@.
    std::string err = "";
};

const ImageCase image_cases[] = {
    {"defaults", &V1, {}, 1440 * KiB, "", 480, 1440, 19, 0x138F, 30},
    {"short names", &V1, {"-n", "14"}, 1440 * KiB, "", 480, 1440, 19, 0x137F, 14},
    {"version 2", &V2, {}, 1440 * KiB, "", 480, 1440, 34, 0x2478, 30},
    {"version 2 short names", &V2, {"-n14"}, 0, "65536", 21856, 65536, 1379, 0x2468, 14},
    {"partial last block", &V1, {}, 1440 * KiB + 1000, "", 480, 1440, 19, 0x138F, 30},
    {"count 0 is measured", &V1, {}, 1440 * KiB, "0", 480, 1440, 19, 0x138F, 30},
    {"hexadecimal count", &V1, {}, 0, "0x5a0", 480, 1440, 19, 0x138F, 30},
    {"version 1 clamps",
     &V1,
     {},
     0,
     "100000",
     21856,
     65535,
     696,
     0x138F,
     30,
     nullptr,
     "volinit: the filesystem has 65535 of the 100000 blocks of @IMG@, the most version 1 holds; "
     "options that use them all: -v, -3\n"},
    {"version 2 keeps", &V2, {}, 0, "100000", 33344, 100000, 2103, 0x2478, 30},
    {"inodes asked", &V1, {"-i", "100"}, 1440 * KiB, "", 128, 1440, 8, 0x138F, 30},
    {"smallest", &V2, {}, 0, "10", 16, 10, 5, 0x2478, 30},
    {"scan dropped on a file", &V1, {"-c"}, 1440 * KiB, "", 480, 1440, 19, 0x138F, 30},
    {"-3 alone: 1024-byte blocks, measured",
     &V3_1024,
     {},
     64 << 20,
     "",
     21856,
     65536,
     1379,
     0x4D5A,
     60,
     "1000000000"},
    {"2048 measured, the partial block left out",
     &V3_2048,
     {},
     (64 << 20) + 1000,
     "",
     10944,
     32768,
     347,
     0x4D5A,
     60,
     "1000000000"},
    {"4096 measured", &V3_4096, {}, 64 << 20, "", 5504, 16384, 90, 0x4D5A, 60, "1000000000"},
    {"4096 smallest", &V3_4096, {}, 0, "10", 64, 10, 5, 0x4D5A, 60, "1000000000"},
    {"1024 inodes asked",
     &V3_1024,
     {"-B", "1024", "-i", "100"},
     0,
     "65536",
     112,
     65536,
     18,
     0x4D5A,
     60,
     "1000000000"},
    {"4096 inodes asked",
     &V3_4096,
     {"-i", "100"},
     0,
     "65536",
     128,
     65536,
     7,
     0x4D5A,
     60,
     "1000000000"},
    // More inodes than a 16-bit count holds: inode numbers of 32 bits.
    {"1024 inodes past 65535",
     &V3_1024,
     {"-B", "1024", "-i", "70000"},
     0,
     "65536",
     70000,
     65536,
     4394,
     0x4D5A,
     60,
     "1000000000"},
    {"2048 count in hexadecimal",
     &V3_2048,
     {},
     0,
     "0x2800",
     3424,
     10240,
     111,
     0x4D5A,
     60,
     "1000000000"},
};

TEST(ImageFile, WritesAConsistentEmptyFilesystem) {
    for (const auto& c : image_cases) {
        SCOPED_TRACE(c.name);
        const TestLayout& layout = *c.layout;
        st::TempDir dir;
        std::string img = dir.file("fs.img");
        st::make_image(img, c.image_bytes);
        auto args = with_options(layout, c.options);
        args.push_back(img);
        if (!c.count.empty())
            args.push_back(c.count);
        std::map<std::string, std::string> env;
        if (c.epoch != nullptr)
            env["SOURCE_DATE_EPOCH"] = c.epoch;
        auto before = std::time(nullptr);
        auto r = run_volinit(args, env);
        auto after = std::time(nullptr);
        ASSERT_TRUE(r.exited && r.status == 0) << st::describe(r);
        std::string err = c.err;
        if (auto at = err.find("@IMG@"); at != std::string::npos)
            err.replace(at, 5, img);
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(r.out, summary(c.inodes, c.blocks, c.first_data_zone, layout));

        // Extended to hold the filesystem, never shortened.
        EXPECT_EQ(
            st::read_bytes(img).size(),
            std::max<std::uint64_t>(c.image_bytes, std::uint64_t{c.blocks} * layout.block_size));

        auto fs = st::read_minix_image(img);
        expect_consistent(fs);
        EXPECT_EQ(fs.s_magic, c.magic);
        EXPECT_EQ(fs.version, layout.version);
        EXPECT_EQ(fs.version2, layout.version == 2);
        EXPECT_EQ(fs.block_size, layout.block_size);
        EXPECT_EQ(fs.ninodes, c.inodes);
        EXPECT_EQ(fs.zone_count, c.blocks);
        EXPECT_EQ(fs.s_firstdatazone, c.first_data_zone);
        EXPECT_EQ(fs.s_max_size, layout.version == 1 ? 268966912u : 0x7FFFFFFFu);
        if (layout.version == 3) {
            EXPECT_EQ(fs.s_disk_version, 0);  // no state field
        } else {
            EXPECT_EQ(fs.s_ninodes, c.inodes);
            EXPECT_EQ(fs.s_state, 1);
        }
        EXPECT_EQ(fs.s_log_zone_size, 0);
        for (int i = 0; i < 512; ++i)
            ASSERT_EQ(fs.boot_block[static_cast<size_t>(i)], 0) << "boot block byte " << i;

        const auto& root = fs.inode(1);
        // The inode number of an entry: 16 bits, 32 in version 3.
        const std::size_t number_bytes = layout.version == 3 ? 4 : 2;
        const std::size_t entry_bytes = number_bytes + static_cast<std::size_t>(c.name_length);
        EXPECT_EQ(root.mode, 0x41ED);
        EXPECT_EQ(root.nlinks, 2);
        EXPECT_EQ(root.uid, getuid() & 0xFFFF);
        EXPECT_EQ(root.size, 2 * entry_bytes);
        EXPECT_EQ(root.data_zones, std::vector<std::uint32_t>{c.first_data_zone});
        if (c.epoch != nullptr) {
            EXPECT_EQ(root.mtime, std::stoul(c.epoch));
        } else {
            EXPECT_GE(root.mtime, static_cast<std::uint32_t>(before));
            EXPECT_LE(root.mtime, static_cast<std::uint32_t>(after));
        }
        EXPECT_EQ(root.atime, root.mtime);
        EXPECT_EQ(root.ctime, root.mtime);
        EXPECT_FALSE(fs.inode(2).in_use());
        EXPECT_TRUE(fs.inode_bit(1));
        EXPECT_FALSE(fs.inode_bit(2));
        EXPECT_TRUE(fs.zone_bit(c.first_data_zone));
        EXPECT_FALSE(fs.zone_bit(c.first_data_zone + 1));

        ASSERT_EQ(fs.root_entries.size(), 2u);
        EXPECT_EQ(fs.root_entries[0].name, ".");
        EXPECT_EQ(fs.root_entries[1].name, "..");
        // The third entry lies beyond the size, its inode number cleared and its name kept.
        ASSERT_EQ(fs.root_block.size(), layout.block_size);
        const std::size_t third = 2 * entry_bytes;
        const auto name_at = fs.root_block.begin() + static_cast<long>(third + number_bytes);
        for (std::size_t i = 0; i < number_bytes; ++i)
            EXPECT_EQ(fs.root_block[third + i], 0) << "third entry's inode number byte " << i;
        EXPECT_EQ(std::string(name_at, name_at + c.name_length),
                  std::string(".badblocks") + std::string(c.name_length - 10, '\0'));
        for (std::size_t i = third + entry_bytes; i < layout.block_size; ++i)
            ASSERT_EQ(fs.root_block[i], 0) << "root block byte " << i;
        if (layout.version == 3 && layout.block_size == 1024)
            expect_fsck_accepts(img);
    }
}

TEST(ImageFile, LeavesEveryByteItDoesNotOwnAsItWas) {
    struct Case {
        std::vector<std::string> options;
        std::uint64_t image_bytes;
        std::string count;
        std::uint64_t first_data_zone, blocks;
    };
    // Both images reach past the filesystem: the first by a partial block of 1000 bytes, the
    // second by 1000 KiB after block 3000. In the second, 1000 inodes round up to 1008, which fill
    // 63 blocks, so data starts at 2 + 1 + 1 + 63 = 67.
    const Case cases[] = {
        {{}, 1440 * KiB + 1000, "", 19, 1440},
        {{"-v", "-n", "14"}, 4000 * KiB, "3000", 67, 3000},
    };
    for (const auto& c : cases) {
        st::TempDir dir;
        std::string img = dir.file("fs.img");
        st::make_pattern_image(img, c.image_bytes);
        auto before = st::read_bytes(img);
        auto args = c.options;
        args.push_back(img);
        if (!c.count.empty())
            args.push_back(c.count);
        auto r = run_volinit(args);
        ASSERT_TRUE(r.exited && r.status == 0) << st::describe(r);
        auto after = st::read_bytes(img);
        auto fs = st::read_minix_image(img);
        expect_consistent(fs);
        ASSERT_EQ(fs.s_firstdatazone, c.first_data_zone);
        // With a first data zone of 19 the run may change bytes 0 to 511 and 1024 to 20479. Bytes
        // 512 to 1023 are in no range, so they must survive.
        std::uint64_t fdz = fs.s_firstdatazone;
        // Boot block, metadata, the root directory's zone: nothing else.
        expect_untouched_outside(before, after,
                                 {{0, 512}, {KiB, fdz * KiB}, {fdz * KiB, (fdz + 1) * KiB}});
        for (int i = 0; i < 512; ++i)
            ASSERT_EQ(after[static_cast<size_t>(i)], 0);
        EXPECT_EQ(after.size(), c.image_bytes);
        EXPECT_EQ(fs.zone_count, c.blocks);
    }
}

TEST(ImageFile, AFailedRunLeavesTheFileItsSize) {
    // No room for a data zone: the run ends at the root directory's zone,
    // after the layout is planned and before anything is written.
    for (std::uint64_t bytes : {std::uint64_t{0}, 5 * KiB}) {
        st::TempDir dir;
        std::string img = dir.file("fs.img");
        st::make_pattern_image(img, bytes);
        auto before = st::read_bytes(img);
        // 1000 inodes round up to 1024, which take 32 blocks, so the first data zone lands at 35,
        // far past the 10 blocks. Both files are shorter than those 10 blocks, so an early
        // extension would show as a changed size.
        auto r = run_volinit({"-i", "1000", img, "10"});
        EXPECT_TRUE(r.exited && r.status == 8) << st::describe(r);
        // The summary is printed before the run fails. Maxsize is (7 + 512 + 512 * 512) * 1024 =
        // 268966912: the direct, indirect and doubly indirect zones of a version 1 inode.
        EXPECT_EQ(r.out,
                  "1024 inodes\n10 blocks\nFirstdatazone=35 (35)\nZonesize=1024\n"
                  "Maxsize=268966912\n\n");
        EXPECT_EQ(r.err, "volinit: not enough good blocks\n");
        EXPECT_EQ(st::read_bytes(img), before);
    }
}

TEST(ImageFile, MeasuresFilesBeyondFourGigabytes) {
    st::TempDir dir;
    std::string img = dir.file("big.img");
    // Sparse: 1 TiB and 4 TiB cost nothing until written.
    st::make_image(img, std::uint64_t{1} << 40);
    auto r = run_volinit({img});
    ASSERT_TRUE(r.exited && r.status == 0) << st::describe(r);
    // 1 TiB is 1073741824 blocks. Version 1 cuts that to 65535 and goes on, while version 2 below
    // refuses it.
    EXPECT_EQ(r.out, summary(21856, 65535, 696, false));

    struct stat st {};
    ASSERT_EQ(::stat(img.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, std::int64_t{1} << 40);

    r = run_volinit({"-v", img});
    EXPECT_TRUE(r.exited && r.status == 8) << st::describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "volinit: " + img +
                         ": 1073741824 blocks do not fit a version 2 filesystem; the largest block "
                         "count that works is 503291902\n");

    // Emptying the file drops the blocks the version 1 run wrote; otherwise st_blocks could not
    // show that the refused run wrote nothing.
    ASSERT_EQ(::truncate(img.c_str(), 0), 0);
    st::make_image(img, std::uint64_t{4} << 40);
    // Fewer inodes leave more room for the zone map before the first data zone reaches 65535: 2 +
    // 1 + 1 blocks leave 65531, each mapping 8192 zones. 65531 * 8192 + 65534 = 536895486, the
    // limit in the message.
    r = run_volinit({"-v", "-i", "16", img});
    EXPECT_EQ(r.err, "volinit: " + img +
                         ": 2147483647 blocks do not fit a version 2 filesystem; the largest block "
                         "count that works is 536895486\n");
    ASSERT_EQ(::stat(img.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, std::int64_t{4} << 40);
    EXPECT_EQ(st.st_blocks, 0);  // nothing written
}

// Every area at its byte offset: the superblock at byte 1024 whatever the
// block size, the maps from block 2; the rest of block 0, block 1 and the
// data zones but the root's and the bad-block file's are left as they were.
TEST(ImageFile, EveryMinix3AreaByteForByteAndNothingElseWritten) {
    for (const TestLayout* layout : {&V3_1024, &V3_2048, &V3_4096}) {
        SCOPED_TRACE(layout->name);
        const std::uint32_t bs = layout->block_size;
        st::TempDir dir;
        const std::string img = dir.file("fs.img");
        const std::uint32_t blocks = 4096;
        st::make_pattern_image(img, blocks * bs);
        const auto before = st::read_bytes(img);
        // Nine bad zones: seven direct, two through the single-indirect block.
        std::vector<std::uint32_t> bad;
        for (std::uint32_t z = 0; z < 9; ++z)
            bad.push_back(1000 + 3 * z);
        st::write_file(dir.file("bad"), numbers_text(bad));
        auto r = run_volinit(with_options(*layout, {"-l", dir.file("bad"), img}),
                             {{"SOURCE_DATE_EPOCH", "1000000000"}});
        ASSERT_TRUE(r.exited && r.status == 0) << st::describe(r);
        const std::uint32_t inodes = ((blocks / 3) + bs / 64 - 1) / (bs / 64) * (bs / 64);
        const std::uint32_t table = inodes / (bs / 64);
        const std::uint32_t first = 2 + 1 + 1 + table;
        EXPECT_EQ(r.out, summary(inodes, blocks, first, *layout) + "9 bad blocks\n");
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
        EXPECT_EQ(le32_at(after, sb + 0), inodes);
        EXPECT_EQ(le16_at(after, sb + 4), 0u);  // s_pad0
        EXPECT_EQ(le16_at(after, sb + 6), 1u);  // s_imap_blocks
        EXPECT_EQ(le16_at(after, sb + 8), 1u);  // s_zmap_blocks
        EXPECT_EQ(le16_at(after, sb + 10), first);
        EXPECT_EQ(le16_at(after, sb + 12), 0u);  // s_log_zone_size
        EXPECT_EQ(le16_at(after, sb + 14), 0u);  // s_pad1
        EXPECT_EQ(le32_at(after, sb + 16), 0x7FFFFFFFu);
        EXPECT_EQ(le32_at(after, sb + 20), blocks);
        EXPECT_EQ(le16_at(after, sb + 24), 0x4D5Au);
        EXPECT_EQ(le16_at(after, sb + 26), 0u);  // s_pad2
        EXPECT_EQ(le16_at(after, sb + 28), bs);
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
        EXPECT_EQ(le16_at(after, itab + 0), 0x41EDu);
        EXPECT_EQ(le16_at(after, itab + 2), 2u);
        EXPECT_EQ(le32_at(after, itab + 8), 192u);  // three 64-byte entries
        for (std::size_t t = 12; t < 24; t += 4)
            EXPECT_EQ(le32_at(after, itab + t), 1000000000u);
        EXPECT_EQ(le32_at(after, itab + 24), first);
        const std::size_t i2 = itab + 64;
        EXPECT_EQ(le16_at(after, i2 + 0), 0x8000u);
        EXPECT_EQ(le16_at(after, i2 + 2), 1u);
        EXPECT_EQ(le32_at(after, i2 + 8), 9 * bs);
        for (std::size_t k = 0; k < 7; ++k)
            EXPECT_EQ(le32_at(after, i2 + 24 + 4 * k), bad[k]);
        EXPECT_EQ(le32_at(after, i2 + 24 + 28), indirect);
        EXPECT_EQ(le32_at(after, i2 + 24 + 32), 0u);
        for (std::size_t i = itab + 128; i < std::size_t{first} * bs; ++i)
            ASSERT_EQ(after[i], 0) << "inode table byte " << i - itab;

        // The root directory: ".", "..", ".badblocks" as 32-bit numbers and 60-byte names.
        const std::size_t root = std::size_t{first} * bs;
        const char* names[] = {".", "..", ".badblocks"};
        const std::uint32_t numbers[] = {1, 1, 2};
        for (std::size_t e = 0; e < 3; ++e) {
            EXPECT_EQ(le32_at(after, root + 64 * e), numbers[e]);
            std::string name(after.begin() + static_cast<long>(root + 64 * e + 4),
                             after.begin() + static_cast<long>(root + 64 * e + 64));
            EXPECT_EQ(name, std::string(names[e]) + std::string(60 - std::strlen(names[e]), '\0'));
        }
        for (std::size_t i = root + 192; i < root + bs; ++i)
            ASSERT_EQ(after[i], 0) << "root block byte " << i - root;
        // The indirect block: the last two bad zones, then zeros to the block's end.
        const std::size_t ind = std::size_t{indirect} * bs;
        EXPECT_EQ(le32_at(after, ind), bad[7]);
        EXPECT_EQ(le32_at(after, ind + 4), bad[8]);
        for (std::size_t i = ind + 8; i < ind + bs; ++i)
            ASSERT_EQ(after[i], 0) << "indirect block byte " << i - ind;
        if (bs == 1024)
            expect_fsck_accepts(img);
    }
}

// The largest count of a layout is built, sparse; one more is refused before
// anything is touched.
TEST(ImageFile, TheLargestCountIsBuiltAndOneMoreRefused) {
    struct Case {
        const TestLayout* layout;
        std::int64_t largest;
        std::uint64_t image_bytes;  // of the image the refusal is tried on
        std::string refusal;        // after "N blocks do not fit a "
        bool build;                 // the largest is built too (a sparse file of its size)
        std::uint32_t inodes, zmap_blocks;
    };
    const Case cases[] = {
        {&V2, 503291902, 0, "version 2 filesystem", true, 65535, 61429},  // 480 GiB
        {&V3_1024, 536895486, 64 * KiB, "MINIX 3 filesystem of 1024-byte blocks", true, 16,
         65531},  // 512 GiB, 64 MiB of maps
        {&V3_2048, 1073725438, 64 * KiB, "MINIX 3 filesystem of 2048-byte blocks", false, 0, 0},
        {&V3_4096, 2147385342, 64 * KiB, "MINIX 3 filesystem of 4096-byte blocks", true, 64,
         65531},  // 8 TiB, 256 MiB of maps
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout->name);
        st::TempDir dir;
        const std::string img = dir.file("fs.img");
        st::make_pattern_image(img, c.image_bytes);
        const auto before = st::read_bytes(img);
        auto r = run_volinit(with_options(*c.layout, {img, std::to_string(c.largest + 1)}));
        EXPECT_TRUE(r.exited && r.status == 8) << st::describe(r);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "volinit: " + img + ": " + std::to_string(c.largest + 1) +
                             " blocks do not fit a " + c.refusal +
                             "; the largest block count that works is " +
                             std::to_string(c.largest) + "\n");
        EXPECT_EQ(st::read_bytes(img), before);  // refused before anything was written
        if (!c.build)
            continue;
        const std::string big = dir.file("big.img");
        st::make_image(big, 0);
        r = run_volinit(with_options(*c.layout, {big, std::to_string(c.largest)}));
        ASSERT_TRUE(r.exited && r.status == 0) << st::describe(r);
        EXPECT_EQ(r.out, summary(c.inodes, static_cast<long>(c.largest), 65535, *c.layout));
        struct stat st {};
        ASSERT_EQ(::stat(big.c_str(), &st), 0);
        EXPECT_EQ(static_cast<std::uint64_t>(st.st_size),
                  static_cast<std::uint64_t>(c.largest) * c.layout->block_size);
        auto fs = st::read_minix_image(big);
        expect_consistent(fs);
        EXPECT_EQ(fs.s_zmap_blocks, c.zmap_blocks);
        EXPECT_EQ(fs.zone_count, static_cast<std::uint32_t>(c.largest));
        unlink(big.c_str());
    }
}

TEST(ImageFile, AnInodeCountThatCannotFitIsRefusedBeforeAnythingIsWritten) {
    struct Case {
        const TestLayout* layout;
        std::string inodes, count;
        std::string message;
    };
    const Case cases[] = {
        {&V3_1024, "1046465", "65536",
         "1046465 inodes do not fit a MINIX 3 filesystem of 65536 blocks; the most that fit are "
         "1046464"},
        {&V3_4096, "321", "10",
         "321 inodes do not fit a MINIX 3 filesystem of 10 blocks; the most that fit are 320"},
        {&V3_4096, "-100", "65536",
         "-100 inodes do not fit a MINIX 3 filesystem of 65536 blocks; the most that fit are "
         "4185856"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inodes);
        st::TempDir dir;
        const std::string img = dir.file("fs.img");
        st::make_pattern_image(img, 64 * KiB);
        const auto before = st::read_bytes(img);
        auto r = run_volinit(with_options(*c.layout, {"-i", c.inodes, img, c.count}));
        EXPECT_TRUE(r.exited && r.status == 8) << st::describe(r);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "volinit: " + img + ": " + c.message + "\n");
        EXPECT_EQ(st::read_bytes(img), before);
    }
}

// A mounted image is refused, whatever the layout, before anything is written.
TEST(ImageFile, AMountedImageIsRefusedInEveryLayout) {
    for (const TestLayout* layout : {&V1, &V2, &V3_1024, &V3_4096}) {
        SCOPED_TRACE(layout->name);
        st::TempDir dir;
        const std::string img = dir.file("fs.img");
        st::make_pattern_image(img, 100 * 4096);
        const auto before = st::read_bytes(img);
        st::write_file(dir.file("mtab"), img + " /mnt minix rw 0 0\n");
        st::Emulation mounted(dir.path());
        mounted.add_line("mtab " + dir.file("mtab"));
        auto r = run_volinit(with_options(*layout, {img}), mounted.env());
        EXPECT_EQ(r.status, 8) << st::describe(r);
        EXPECT_EQ(r.err, "volinit: " + img + " is mounted; will not make a filesystem here!\n");
        EXPECT_EQ(st::read_bytes(img), before);
    }
}

TEST(RootInode, BelongsToTheRealUserAndGroup) {
    if (auto why = st::root_skip_reason(); !why.empty())
        GTEST_SKIP() << why;
    struct Case {
        bool version2;
        uid_t uid;
        gid_t gid;
        std::uint16_t want_uid, want_gid;
    };
    const Case cases[] = {
        {false, 500, 100, 500, 100},
        {false, 500, 1000, 500, 232},  // 8 bits of group in version 1
        {true, 500, 1000, 500, 1000},
        {true, 500, 70000, 500, 70000 & 0xFFFF},
        {false, 0, 100, 0, 0},     // the superuser's root is group 0
        {true, 65536, 100, 0, 0},  // stored as user 0, so group 0 too
        {false, 65536 + 7, 100, 7, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.uid) + ":" + std::to_string(c.gid) +
                     (c.version2 ? " v2" : " v1"));
        st::TempDir dir;
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        std::string img = dir.file("fs.img");
        st::make_image(img, 1440 * 1024);
        // The user's own image: the write lease volinit takes on it proves
        // that no loop device holds it, so loop devices of other jobs, which
        // this user cannot ask, do not count.
        ASSERT_EQ(::chown(img.c_str(), c.uid, c.gid), 0);
        // run_process starts a copy the user can reach, wherever the build tree is.
        st::ProcessOptions o;
        o.program = st::volinit_path();
        o.argv = {"volinit", img};
        if (c.version2)
            o.argv.insert(o.argv.begin() + 1, "-v");
        o.uid = c.uid;
        o.gid = c.gid;
        auto r = st::run_process(o);
        // Where leases are turned off nothing proves it, and such a loop
        // device rightly refuses the run.
        if (const auto at = r.err.find("an ordinary user cannot ask"); at != std::string::npos)
            GTEST_SKIP() << r.err.substr(at);
        ASSERT_EQ(r.status, 0) << st::describe(r);
        auto fs = st::read_minix_image(img);
        expect_consistent(fs);
        EXPECT_EQ(fs.inode(1).uid, c.want_uid);
        EXPECT_EQ(fs.inode(1).gid, c.want_gid);
    }
}

}  // namespace
