// SPDX-License-Identifier: GPL-2.0-or-later
// volinit end to end on image files: the filesystem it writes, the bytes it
// leaves alone, its command line and its messages.
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "volinit_support.h"

using namespace volinit_tests;

namespace {

constexpr std::uint64_t KiB = 1024;

struct ImageCase {
    const char* name;
    std::vector<std::string> options;
    std::uint64_t image_bytes;
    std::string count;  // block count operand, empty for none
    // What the image must hold afterwards.
    std::uint32_t inodes, blocks, first_data_zone;
    bool version2;
    std::uint16_t magic;
    int name_length;
};

const ImageCase image_cases[] = {
    {"defaults", {}, 1440 * KiB, "", 480, 1440, 19, false, 0x138F, 30},
    {"short names", {"-n", "14"}, 1440 * KiB, "", 480, 1440, 19, false, 0x137F, 14},
    {"version 2", {"-v"}, 1440 * KiB, "", 480, 1440, 34, true, 0x2478, 30},
    {"version 2 short names", {"-v", "-n14"}, 0, "65536", 21856, 65536, 1379, true, 0x2468, 14},
    {"partial last block", {}, 1440 * KiB + 1000, "", 480, 1440, 19, false, 0x138F, 30},
    {"count 0 is measured", {}, 1440 * KiB, "0", 480, 1440, 19, false, 0x138F, 30},
    {"hexadecimal count", {}, 0, "0x5a0", 480, 1440, 19, false, 0x138F, 30},
    {"version 1 clamps", {}, 0, "100000", 21856, 65535, 696, false, 0x138F, 30},
    {"version 2 keeps", {"-v"}, 0, "100000", 33344, 100000, 2103, true, 0x2478, 30},
    {"inodes asked", {"-i", "100"}, 1440 * KiB, "", 128, 1440, 8, false, 0x138F, 30},
    {"smallest", {"-v"}, 0, "10", 16, 10, 5, true, 0x2478, 30},
    {"scan dropped on a file", {"-c"}, 1440 * KiB, "", 480, 1440, 19, false, 0x138F, 30},
};

TEST(ImageFile, WritesAConsistentEmptyFilesystem) {
    for (const auto& c : image_cases) {
        SCOPED_TRACE(c.name);
        st::TempDir dir;
        std::string img = dir.file("fs.img");
        st::make_image(img, c.image_bytes);
        auto args = c.options;
        args.push_back(img);
        if (!c.count.empty())
            args.push_back(c.count);
        auto before = std::time(nullptr);
        auto r = run_volinit(args);
        auto after = std::time(nullptr);
        ASSERT_TRUE(r.exited && r.status == 0) << st::describe(r);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, summary(c.inodes, c.blocks, c.first_data_zone, c.version2));

        // Extended to hold the filesystem, never shortened.
        EXPECT_EQ(st::read_bytes(img).size(),
                  std::max<std::uint64_t>(c.image_bytes, c.blocks * KiB));

        auto fs = st::read_minix_image(img);
        expect_consistent(fs);
        EXPECT_EQ(fs.s_magic, c.magic);
        EXPECT_EQ(fs.version2, c.version2);
        EXPECT_EQ(fs.s_ninodes, c.inodes);
        EXPECT_EQ(fs.zone_count, c.blocks);
        EXPECT_EQ(fs.s_firstdatazone, c.first_data_zone);
        EXPECT_EQ(fs.s_state, 1);
        EXPECT_EQ(fs.s_log_zone_size, 0);
        for (int i = 0; i < 512; ++i)
            ASSERT_EQ(fs.boot_block[static_cast<size_t>(i)], 0) << "boot block byte " << i;

        const auto& root = fs.inode(1);
        EXPECT_EQ(root.mode, 0x41ED);
        EXPECT_EQ(root.nlinks, 2);
        EXPECT_EQ(root.uid, getuid() & 0xFFFF);
        EXPECT_EQ(root.size, 2u * static_cast<unsigned>(c.name_length + 2));
        EXPECT_EQ(root.data_zones, std::vector<std::uint32_t>{c.first_data_zone});
        EXPECT_GE(root.mtime, static_cast<std::uint32_t>(before));
        EXPECT_LE(root.mtime, static_cast<std::uint32_t>(after));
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
        std::size_t third = 2 * static_cast<std::size_t>(c.name_length + 2);
        std::string name(fs.root_block.begin() + static_cast<long>(third) + 2,
                         fs.root_block.begin() + static_cast<long>(third) + 2 + c.name_length);
        EXPECT_EQ(fs.root_block[third], 0);
        EXPECT_EQ(fs.root_block[third + 1], 0);
        EXPECT_EQ(name, std::string(".badblocks") + std::string(c.name_length - 10, '\0'));
        for (std::size_t i = third + 2 + static_cast<std::size_t>(c.name_length); i < 1024; ++i)
            ASSERT_EQ(fs.root_block[i], 0) << "root block byte " << i;
    }
}

TEST(ImageFile, LeavesEveryByteItDoesNotOwnAsItWas) {
    struct Case {
        std::vector<std::string> options;
        std::uint64_t image_bytes;
        std::string count;
        std::uint64_t first_data_zone, blocks;
    };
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
        auto r = run_volinit({"-i", "1000", img, "10"});
        EXPECT_TRUE(r.exited && r.status == 8) << st::describe(r);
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

    ASSERT_EQ(::truncate(img.c_str(), 0), 0);
    st::make_image(img, std::uint64_t{4} << 40);
    r = run_volinit({"-v", "-i", "16", img});
    EXPECT_EQ(r.err, "volinit: " + img +
                         ": 2147483647 blocks do not fit a version 2 filesystem; the largest block "
                         "count that works is 536895486\n");
    ASSERT_EQ(::stat(img.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, std::int64_t{4} << 40);
    EXPECT_EQ(st.st_blocks, 0);  // nothing written
}

TEST(ImageFile, TheLargestVersion2CountIsAccepted) {
    st::TempDir dir;
    std::string img = dir.file("big.img");
    st::make_image(img, 0);
    auto r = run_volinit({"-v", img, "503291903"});
    EXPECT_TRUE(r.exited && r.status == 8) << st::describe(r);
    EXPECT_EQ(r.err, "volinit: " + img +
                         ": 503291903 blocks do not fit a version 2 filesystem; the largest block "
                         "count that works is 503291902\n");
    struct stat st {};
    ASSERT_EQ(::stat(img.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);  // refused before anything was written

    r = run_volinit({"-v", img, "503291902"});
    ASSERT_TRUE(r.exited && r.status == 0) << st::describe(r);
    EXPECT_EQ(r.out, summary(65535, 503291902, 65535, true));
    ASSERT_EQ(::stat(img.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 503291902LL * 1024);
}

TEST(RootInode, BelongsToTheRealUserAndGroup) {
    if (auto why = st::root_skip_reason(); !why.empty())
        GTEST_SKIP() << why;
    if (auto why = st::loop_hidden_from_users_reason(); !why.empty())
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
        ASSERT_EQ(::chmod(img.c_str(), 0666), 0);
        // run_process starts a copy the user can reach, wherever the build tree is.
        st::ProcessOptions o;
        o.program = st::volinit_path();
        o.argv = {"volinit", img};
        if (c.version2)
            o.argv.insert(o.argv.begin() + 1, "-v");
        o.uid = c.uid;
        o.gid = c.gid;
        auto r = st::run_process(o);
        ASSERT_EQ(r.status, 0) << st::describe(r);
        auto fs = st::read_minix_image(img);
        expect_consistent(fs);
        EXPECT_EQ(fs.inode(1).uid, c.want_uid);
        EXPECT_EQ(fs.inode(1).gid, c.want_gid);
    }
}

}  // namespace
