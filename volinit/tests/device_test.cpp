// SPDX-License-Identifier: GPL-2.0-or-later
// volinit on block devices: emulated ones for device numbers, sizes and write
// faults; real loop devices and a real mount for the rest.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>

#include "volinit_support.h"

using namespace volinit_tests;

namespace {

// Builds filesystems on block devices and checks the messages, the exit status and the bytes left
// behind. Most tests make an emulated disk over an image file, run volinit on its device path,
// then read the image and the log of device calls. Parameters given to the disk set its number and
// size or make a chosen call fail. The loop device tests repeat the size checks against the kernel
// and are skipped without root. Sizes are in bytes, built from this unit, which is also the block
// size of versions 1 and 2.
constexpr std::uint64_t KiB = 1024;

// A disk over a pattern-filled image, seen with the machine's mount table.
EmulatedDisk disk(const std::string& node, std::uint64_t bytes,
                  std::map<std::string, std::string> params = {}) {
    EmulatedDisk d(node, std::move(params), EmulatedDisk::Mtab::REAL);
    // The pattern makes a byte that was not written recognisable later, where zeros could hide a
    // stray clearing write.
    st::make_pattern_image(d.image, bytes);
    return d;
}

TEST(EmulatedDevice, RefusesTheWholeFirstTwoIdeDisksAndTakesAPartition) {
    // These are Linux's numbers for the first two whole IDE disks. The node's name stays the same
    // for both, so just the number varies.
    for (const char* rdev : {"3:0", "3:64"}) {
        auto d = disk("/dev/hda", 1440 * KiB, {{"rdev", rdev}});
        auto before = st::read_bytes(d.image);
        auto r = d.run({"/dev/hda"});
        EXPECT_EQ(r.status, 8) << rdev;
        EXPECT_EQ(r.out, "") << rdev;
        EXPECT_EQ(r.err, "volinit: will not try to make filesystem on '/dev/hda'\n") << rdev;
        EXPECT_EQ(st::read_bytes(d.image), before) << rdev;
    }

    auto d = disk("/dev/hda1", 1440 * KiB, {{"rdev", "3:1"}});
    auto r = d.run({"/dev/hda1"});
    ASSERT_EQ(r.status, 0) << st::describe(r);
    // 1440 / 3 gives 480 inodes, which at 32 to a block fill 15 blocks. With the boot block, the
    // super-block and one block for each map before them, data starts at 2 + 1 + 1 + 15 = 19.
    EXPECT_EQ(r.out, summary(480, 1440, 19, false));
    EXPECT_EQ(r.err, "");
    expect_consistent(st::read_minix_image(d.image));
    auto log = d.emu.log();
    // The log shows what the output cannot: the size came from the ioctl, the open was exclusive,
    // so a device in use is refused, and the data was flushed.
    EXPECT_NE(log.find("ioctl /dev/hda1 BLKGETSIZE64"), std::string::npos) << log;
    EXPECT_NE(log.find("open /dev/hda1 rw excl"), std::string::npos) << log;
    EXPECT_NE(log.find("fsync /dev/hda1"), std::string::npos) << log;
}

TEST(EmulatedDevice, SizesAndRefusals) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> params;
        std::uint64_t image_bytes;
        std::vector<std::string> args;  // the device path is added first
        int status;
        std::string out, err;
    };
    // Dividing this by 3 gives 1 GiB back, so KiB * GiB3 / 3 below is 1 TiB.
    const std::uint64_t GiB3 = 3 * KiB * KiB * KiB;
    // Version 1 stops at 65535 blocks: a third is 21845 inodes, rounded up to 21856 to fill whole
    // inode blocks of 32. Version 2 stops at 65535 inodes. The "size" parameter makes a disk claim
    // more than its image holds; 65 MiB is enough there, because version 1 reaches just under 64
    // MiB.
    const Case cases[] = {
        {"sized by the size ioctl", {}, 1440 * KiB, {}, 0, summary(480, 1440, 19, false), ""},
        {"sized by probing",
         {{"size_ioctls", "no"}},
         1440 * KiB,
         {},
         0,
         summary(480, 1440, 19, false),
         ""},
        {"beyond 2 GiB, version 2", {}, GiB3, {"-v"}, 0, summary(65535, 3145728, 4490, true), ""},
        {"beyond 2 GiB, version 1",
         {},
         GiB3,
         {},
         0,
         summary(21856, 65535, 696, false),
         "volinit: the filesystem has 65535 of the 3145728 blocks of /dev/sdb, the most version 1 "
         "holds; options that use them all: -v, -3\n"},
        // Beyond version 2's reach only larger MINIX 3 blocks span the disk; beyond
        // every layout's, the one that spans the most of it is named.
        {"a 1 TiB disk, version 1",
         {{"size", std::to_string(KiB * GiB3 / 3)}},
         65 * KiB * KiB,
         {},
         0,
         summary(21856, 65535, 696, false),
         "volinit: the filesystem has 65535 of the 1073741824 blocks of /dev/sdb, the most "
         "version 1 holds; options that use them all: -3 -B 2048\n"},
        {"a 9 TiB disk, version 1",
         {{"size", std::to_string(9 * KiB * GiB3 / 3)}},
         65 * KiB * KiB,
         {},
         0,
         summary(21856, 65535, 696, false),
         "volinit: the filesystem has 65535 of the 9663676416 blocks of /dev/sdb, the most "
         "version 1 holds; options that use the most of them: -3 -B 4096\n"},
        // A count asked for within version 1 leaves the rest unused by choice: no word.
        {"a 1 TiB disk, 1000 blocks asked",
         {{"size", std::to_string(KiB * GiB3 / 3)}},
         65 * KiB * KiB,
         {"1000"},
         0,
         summary(352, 1000, 15, false),
         ""},
        {"count fits exactly", {}, 1000 * KiB, {"1000"}, 0, summary(352, 1000, 15, false), ""},
        {"count beyond the device",
         {},
         1000 * KiB,
         {"1001"},
         8,
         "",
         "volinit: /dev/sdb has only 1000 blocks; the block count 1001 is larger than the "
         "device\n"},
        // MINIX 3 counts the device in its own blocks.
        {"MINIX 3 count beyond the device",
         {},
         100 * 4096,
         {"-3", "-B4096", "101"},
         8,
         "",
         "volinit: /dev/sdb has only 100 blocks; the block count 101 is larger than the "
         "device\n"},
        {"MINIX 3 count fits exactly",
         {},
         100 * 4096,
         {"-3", "-B4096", "100"},
         0,
         summary(64, 100, 5, V3_4096),
         ""},
        {"claimed: the exclusive open is refused",
         {{"busy", "1"}},
         1440 * KiB,
         {},
         8,
         "",
         "volinit: /dev/sdb is apparently in use by the system; will not make a filesystem "
         "here!\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = disk("/dev/sdb", 0, c.params);
        // Large images are made without the pattern, since filling and comparing gigabytes would
        // be slow.
        bool sparse = c.image_bytes > 64 * KiB * KiB;
        if (sparse)
            st::make_image(d.image, c.image_bytes);
        else
            st::make_pattern_image(d.image, c.image_bytes);
        // A large image has no saved copy, so a case that expects a refusal must use an image of
        // at most 64 MiB, or the comparison below fails against an empty vector.
        auto before = sparse ? std::vector<std::uint8_t>{} : st::read_bytes(d.image);
        std::vector<std::string> args;
        // Options go before the device and operands after it, so {"-3", "-B4096", "101"} becomes
        // -3 -B4096 /dev/sdb 101. An option's value must be joined to it, or it would land behind
        // the device.
        for (const auto& a : c.args)
            if (a[0] == '-')
                args.push_back(a);
        args.push_back("/dev/sdb");
        for (const auto& a : c.args)
            if (a[0] != '-')
                args.push_back(a);
        auto r = d.run(args);
        EXPECT_EQ(r.status, c.status) << st::describe(r);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        if (c.status != 0) {
            EXPECT_EQ(st::read_bytes(d.image), before);
        } else {
            auto fs = st::read_minix_image(d.image);
            expect_consistent(fs);
            // The image must neither grow nor shrink, even where the disk claims to be larger than
            // it.
            EXPECT_EQ(fs.file_size, c.image_bytes);
        }
    }
}

TEST(EmulatedDevice, AWriteBackErrorIsAFailure) {
    auto d = disk("/dev/sdc", 1440 * KiB, {{"fsync_errno", "EIO"}});
    auto r = d.run({"/dev/sdc"});
    EXPECT_EQ(r.status, 8) << st::describe(r);
    // The summary is still expected, because the failure comes after it has been printed.
    EXPECT_EQ(r.out, summary(480, 1440, 19, false));
    EXPECT_EQ(r.err, "volinit: unable to flush the filesystem to /dev/sdc\n");
    auto lines = d.emu.log_lines();
    ASSERT_FALSE(lines.empty());
    // The flush comes after the last write.
    std::size_t last_write = 0, fsync_at = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("write ", 0) == 0)
            last_write = i;
        if (lines[i].rfind("fsync ", 0) == 0)
            fsync_at = i;
    }
    // Without a logged flush fsync_at stays 0 and this fails too.
    EXPECT_GT(fsync_at, last_write) << d.emu.log();
}

TEST(EmulatedDevice, EachFailedWriteHasItsMessageAndLeavesWhatFollowsUntouched) {
    // The writes of a run, in order, with the bytes each covers (1440 blocks, version 1).
    struct Write {
        const char* message;
        std::uint64_t first, end;
    };
    // The order matters: entry n describes write number n + 1, the one told to fail. The first
    // data block is written before the tables.
    const Write writes[] = {
        {"write failed in write_block", 19 * KiB, 20 * KiB},
        {"unable to clear boot sector", 0, 512},
        {"unable to write super-block", KiB, 2 * KiB},
        {"unable to write inode map", 2 * KiB, 3 * KiB},
        {"unable to write zone map", 3 * KiB, 4 * KiB},
        {"unable to write inodes", 4 * KiB, 19 * KiB},
    };
    // What a run with no fault leaves.
    auto good = disk("/dev/sdd", 1440 * KiB);
    // Taken before the run, as the run overwrites the image. Later disks of the same size must
    // start with this same content.
    auto pattern = st::read_bytes(good.image);
    ASSERT_EQ(good.run({"/dev/sdd"}).status, 0);
    auto written = st::read_bytes(good.image);

    const std::map<std::string, std::string> kinds[] = {
        {{"write_errno", "EIO"}}, {{"write_errno", "ENOSPC"}}, {{"write_short", "1"}}};
    for (std::size_t n = 0; n < std::size(writes); ++n) {
        for (const auto& kind : kinds) {
            auto params = kind;
            params["write_fail"] = std::to_string(n + 1);
            SCOPED_TRACE(std::string(writes[n].message) + " " + kind.begin()->first);
            auto d = disk("/dev/sdd", 1440 * KiB, params);
            auto r = d.run({"/dev/sdd"});
            EXPECT_EQ(r.status, 8) << st::describe(r);
            EXPECT_EQ(r.out, summary(480, 1440, 19, false));
            EXPECT_EQ(r.err, std::string("volinit: ") + writes[n].message + "\n");
            auto after = st::read_bytes(d.image);
            ASSERT_EQ(after.size(), pattern.size());
            for (std::size_t k = 0; k < std::size(writes); ++k) {
                if (k == n)
                    continue;
                // Areas written before the fault hold the finished content, later ones still the
                // pattern. If the super-block fails, the data block and boot sector are done and 2
                // KiB to 19 KiB is untouched. The failed area itself is skipped, as a short write
                // may have changed part of it.
                const auto& want = k < n ? written : pattern;
                for (auto i = writes[k].first; i < writes[k].end; ++i)
                    ASSERT_EQ(after[static_cast<std::size_t>(i)], want[static_cast<std::size_t>(i)])
                        << "byte " << i << " of " << writes[k].message << "'s area";
            }
            // These bytes lie between the boot sector and the super-block and belong to no write.
            for (auto i = 512; i < 1024; ++i)
                ASSERT_EQ(after[static_cast<std::size_t>(i)], pattern[static_cast<std::size_t>(i)]);
            EXPECT_EQ(d.emu.log().find("fsync"), std::string::npos);
        }
    }
}

TEST(EmulatedDevice, EachFailedSeekHasItsMessage) {
    // The seek that places each positioned write, and the message its failure
    // gives. Other seeks come before them (the search for earlier signatures
    // reads the device), so each is found by its number in a clean run's log:
    // the last seek before the write.
    struct Seek {
        std::uint64_t write_offset;
        const char* message;
    };
    const Seek seeks[] = {{19 * KiB, "seek failed in write_block"},
                          {0, "seek to boot block failed in write_tables"},
                          {KiB, "seek failed in write_tables"}};
    // The clean and the faulty runs take the same arguments, so that a seek's number means the
    // same call in both.
    auto clean = disk("/dev/sde", 1440 * KiB, {{"log_seeks", "1"}});
    ASSERT_EQ(clean.run({"/dev/sde", "1440"}).status, 0);
    const auto log = clean.log_lines();
    for (const Seek& seek : seeks) {
        SCOPED_TRACE(seek.message);
        std::string number;
        bool found = false;
        for (const auto& line : log) {
            // The prefix is 16 characters long, so the number starts at index 16. Each seek
            // replaces the one before, which leaves the last seek ahead of the write.
            if (line.starts_with("lseek /dev/sde #"))
                number = line.substr(16, line.find(' ', 16) - 16);
            // The space at the end keeps offset 1024 from matching 10240.
            if (line.starts_with("write /dev/sde offset=" + std::to_string(seek.write_offset) +
                                 " ")) {
                found = true;
                break;
            }
        }
        ASSERT_TRUE(found && !number.empty()) << clean.emu.log();
        auto d = disk("/dev/sde", 1440 * KiB, {{"seek_fail", number}});
        auto r = d.run({"/dev/sde", "1440"});
        EXPECT_EQ(r.status, 8) << st::describe(r);
        EXPECT_EQ(r.err, std::string("volinit: ") + seek.message + "\n");
        EXPECT_EQ(d.emu.log().find("fsync"), std::string::npos);
    }
}

// Real loop devices (root only).
TEST(LoopDevice, BuildsOnARealDeviceSizedByTheKernel) {
    if (auto why = st::root_skip_reason(); !why.empty())
        GTEST_SKIP() << why;
    st::TempDir dir;
    std::string img = dir.file("disk.img");
    st::make_pattern_image(img, 1440 * KiB);
    auto pattern = st::read_bytes(img);
    std::string why;
    auto loop = st::LoopDevice::attach(img, &why);
    if (!loop)
        GTEST_SKIP() << why;

    // The refusal is tried first, while the image still holds the pattern it is compared with.
    auto r = run_volinit({loop->path(), "1441"});
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.err, "volinit: " + loop->path() +
                         " has only 1440 blocks; the block count 1441 is larger than the device\n");
    EXPECT_EQ(st::read_bytes(img), pattern);

    r = run_volinit({loop->path()});
    SKIP_IF_REFUSED_FOR_ANOTHER_LOOP_DEVICE(r, loop->path());
    ASSERT_EQ(r.status, 0) << st::describe(r);
    EXPECT_EQ(r.out, summary(480, 1440, 19, false));
    EXPECT_EQ(r.err, "");
    auto fs = st::read_minix_image(img);
    expect_consistent(fs);
    // The second range runs from the super-block through the first data block, block 19.
    expect_untouched_outside(pattern, st::read_bytes(img), {{0, 512}, {KiB, 20 * KiB}});
}

TEST(LoopDevice, MeasuresADeviceBeyond2GiB) {
    if (auto why = st::root_skip_reason(); !why.empty())
        GTEST_SKIP() << why;
    st::TempDir dir;
    std::string img = dir.file("disk.img");
    // The 5 KiB on top give 3145728 + 5 = 3145733 blocks, so a size rounded to something coarser
    // would show.
    st::make_image(img, 3 * KiB * KiB * KiB + 5 * KiB);
    std::string why;
    auto loop = st::LoopDevice::attach(img, &why);
    if (!loop)
        GTEST_SKIP() << why;
    auto r = run_volinit({"-v", "-n14", loop->path()});
    SKIP_IF_REFUSED_FOR_ANOTHER_LOOP_DEVICE(r, loop->path());
    ASSERT_EQ(r.status, 0) << st::describe(r);
    EXPECT_EQ(r.out, summary(65535, 3145733, 4490, true));
    auto fs = st::read_minix_image(img);
    expect_consistent(fs);
    EXPECT_EQ(fs.s_magic, 0x2468);
    EXPECT_EQ(fs.s_zones, 3145733u);
}

}  // namespace
