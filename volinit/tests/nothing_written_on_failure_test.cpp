// SPDX-License-Identifier: GPL-2.0-or-later
// A run that cannot succeed ends before its first write: the target is byte
// for byte what it was. Before, "not enough good blocks" came after the root
// directory (and, in version 2, indirect zones) had been written.
#include <sys/stat.h>
#include <unistd.h>

#include "volinit_support.h"

namespace {

using namespace volinit_tests;

constexpr std::uint64_t KiB = 1024;

std::string numbers(std::uint32_t first, std::uint32_t end, std::uint32_t skip = 0) {
    std::string text;
    for (std::uint32_t z = first; z < end; ++z)
        if (z != skip)
            text += std::to_string(z) + "\n";
    return text;
}

struct Case {
    const char* name;
    std::vector<std::string> options;
    std::uint32_t blocks;
    std::string list;  // empty: none
    std::string err;
};

// Version 1 on 1440 blocks: first data zone 19. Version 2 on 2000: 46.
const Case cases[] = {
    // Every data zone bad: no zone for the root directory.
    {"v1_no_zone_for_the_root", {}, 1440, numbers(19, 1440), "not enough good blocks"},
    // One good zone: the root directory takes it, and the bad-block inode's
    // indirect block has none.
    {"v2_no_zone_for_the_indirect_block",
     {"-v"},
     2000,
     numbers(46, 2000, 46),
     "not enough good blocks"},
    {"v1_no_zone_for_the_indirect_blocks",
     {},
     1440,
     numbers(19, 1440, 19),
     "not enough good blocks"},
    // Four good zones: the root, the indirect and the double-indirect block
    // and one block under it; 1417 bad zones need a second one (7 + 512 + 898).
    {"v1_one_zone_short_under_the_double_indirect_block",
     {},
     1440,
     numbers(23, 1440),
     "not enough good blocks"},
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class FailingRun : public ::testing::TestWithParam<Case> {};

TEST_P(FailingRun, LeavesTheTargetAsItFoundIt) {
    const Case& c = GetParam();
    st::TempDir dir;
    const std::string image = dir.file("disk.img");
    st::make_pattern_image(image, std::uint64_t{c.blocks} * KiB);
    const auto before = st::read_bytes(image);
    std::vector<std::string> args = c.options;
    if (!c.list.empty()) {
        st::write_file(dir.file("list"), c.list);
        args.insert(args.end(), {"-l", dir.file("list")});
    }
    args.insert(args.end(), {image, std::to_string(c.blocks)});
    auto r = run_volinit(args);
    EXPECT_EQ(r.status, 8) << st::describe(r);
    EXPECT_EQ(r.err, "volinit: " + c.err + "\n");
    EXPECT_TRUE(st::read_bytes(image) == before) << "the failing run wrote";

    // The same on a file shorter than the filesystem: it keeps its size too.
    st::make_pattern_image(image, 10 * KiB);
    const auto short_before = st::read_bytes(image);
    r = run_volinit(args);
    EXPECT_EQ(r.status, 8) << st::describe(r);
    EXPECT_TRUE(st::read_bytes(image) == short_before);
}

INSTANTIATE_TEST_SUITE_P(Checks, FailingRun, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A malformed SOURCE_DATE_EPOCH is found before the scan, which can take hours.
TEST(FailingRun, AMalformedEpochEndsTheRunBeforeTheScan) {
    st::TempDir dir;
    const std::string image = dir.file("disk.img");
    st::make_image(image, 1440 * KiB);
    const EmulatedDisk disk(dir, "/dev/sdz", image, {{"log_reads", "1"}});
    auto env = disk.emu.env();
    env["SOURCE_DATE_EPOCH"] = "tomorrow";
    auto r = run_volinit({"-c", "/dev/sdz"}, env);
    EXPECT_EQ(r.status, 8) << st::describe(r);
    EXPECT_EQ(r.err,
              "volinit: SOURCE_DATE_EPOCH is not a number of seconds since 1970 that fits 32 "
              "bits\n");
    for (const auto& line : disk.log_lines())
        EXPECT_FALSE(line.starts_with("read /dev/sdz")) << line;
}

// The epoch is the program's own setting, so a malformed one is refused before
// the summary, which would read as success; a good one changes nothing there.
TEST(FailingRun, AMalformedEpochIsRefusedBeforeTheSummary) {
    const std::string refusal =
        "volinit: SOURCE_DATE_EPOCH is not a number of seconds since 1970 that fits 32 bits\n";
    struct Case {
        const char* epoch;
        int status;
        std::string out, err;
    };
    const Case cases[] = {
        {"abc", 8, "", refusal},
        {"-1", 8, "", refusal},
        {"4294967296", 8, "", refusal},
        {"4294967295", 0, summary(480, 1440, 19, false), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.epoch);
        st::TempDir dir;
        const std::string image = dir.file("f.img");
        st::make_pattern_image(image, 1440 * KiB);
        const auto before = st::read_bytes(image);
        auto r = run_volinit({image}, {{"SOURCE_DATE_EPOCH", c.epoch}});
        EXPECT_EQ(r.status, c.status) << st::describe(r);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        if (c.status != 0) {
            EXPECT_EQ(st::read_bytes(image), before);
        }
    }
}

// Only disks and image files take a filesystem. A character device, a FIFO
// or a directory is refused before it is opened, with a block count or
// measured; a path the size probe cannot open keeps its status 1.
TEST(FailingRun, RefusesWhatIsNeitherADiskNorAnImageFile) {
    st::TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Refusal {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const Refusal refusals[] = {
        {{"/dev/null", "1440"}, 8, "volinit: /dev/null is not a block device or an image file\n"},
        {{"/dev/null"}, 8, "volinit: /dev/null is not a block device or an image file\n"},
        {{fifo, "1440"}, 8, "volinit: " + fifo + " is not a block device or an image file\n"},
        {{fifo}, 8, "volinit: " + fifo + " is not a block device or an image file\n"},
        {{dir.path()}, 8, "volinit: " + dir.path() + " is not a block device or an image file\n"},
        {{dir.file("missing.img")}, 1, dir.file("missing.img") + ": No such file or directory\n"},
    };
    for (const Refusal& c : refusals) {
        SCOPED_TRACE(c.args[0]);
        auto r = run_volinit(c.args);
        EXPECT_EQ(r.status, c.status) << st::describe(r);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

// A check that cannot be made refuses the run: with descriptors too few to
// read the list of block devices, nothing tells whether the image backs a
// mounted loop device. Under each limit the run either cannot start at all,
// refuses with nothing written, or has done every check and succeeds.
TEST(FailingRun, ACheckThatCannotBeMadeRefusesTheRun) {
    if (::access("/usr/bin/prlimit", X_OK) != 0)
        GTEST_SKIP() << "no /usr/bin/prlimit to limit the descriptors";
    st::TempDir dir;
    const std::string image = dir.file("disk.img");
    int refusals = 0;
    for (int limit = 4; limit <= 16; ++limit) {
        SCOPED_TRACE("at most " + std::to_string(limit) + " descriptors");
        st::make_pattern_image(image, 1440 * KiB);
        const auto before = st::read_bytes(image);
        std::vector<std::string> args = {"--nofile=" + std::to_string(limit)};
        for (const auto& word : st::target_command(st::volinit_path()))
            args.push_back(word);
        args.insert(args.end(), {image, "1440"});
        auto r = st::run("/usr/bin/prlimit", args);
        if (r.status == 127)
            continue;  // the loader found no descriptor for a library
        if (r.status == 0) {
            expect_consistent(st::read_minix_image(image));
            continue;
        }
        ++refusals;
        EXPECT_EQ(r.status, 8) << st::describe(r);
        EXPECT_TRUE(r.err.starts_with("volinit: cannot tell whether " + image + " is in use ("))
            << r.err;
        EXPECT_TRUE(r.err.ends_with(": Too many open files); will not make a filesystem here!\n"))
            << r.err;
        EXPECT_TRUE(st::read_bytes(image) == before);
    }
    EXPECT_GT(refusals, 0) << "no limit left the run short of a descriptor";
}

}  // namespace
