// SPDX-License-Identifier: GPL-2.0-or-later
// Write faults: every write of a run made to fail in turn (an I/O error, a
// full device, a short write) and the final flush refused. Each gives its own
// message and status 8, and the device holds exactly what the order of writes
// says: the areas before the failure written, the failing one untouched (or
// its first part, for a short write), everything after it as it was.
// Real full filesystems too: an image on a tmpfs that runs out of pages, and
// a loop device whose backing file cannot take what was written to it.
#include <sys/stat.h>

#include <algorithm>

#include "earlier_contents.h"
#include "volinit_support.h"

namespace {

using namespace volinit_tests;
namespace ec = earlier_contents;

const std::string DEVICE = "/dev/sdv";

struct Area {
    const char* what;
    std::uint64_t offset, count;
    std::string message;  // what volinit says when this write fails
};

const std::string WRITE_BLOCK = "write failed in write_block";

// The tables, in the order they are written, for a layout.
std::vector<Area> table_writes(std::uint64_t imap, std::uint64_t zmap, std::uint64_t itable) {
    std::uint64_t at = 2048;
    std::vector<Area> out{{"boot block", 0, 512, "unable to clear boot sector"},
                          {"superblock", 1024, 1024, "unable to write super-block"}};
    out.push_back({"inode map", at, imap * 1024, "unable to write inode map"});
    at += imap * 1024;
    out.push_back({"zone map", at, zmap * 1024, "unable to write zone map"});
    at += zmap * 1024;
    out.push_back({"inode table", at, itable * 1024, "unable to write inodes"});
    return out;
}

struct Scenario {
    const char* name;
    std::vector<std::string> args;  // before the device and the count
    std::uint32_t blocks;
    std::vector<std::uint32_t> bad;  // listed with -l
    std::string out;                 // the summary and the count
    std::vector<Area> writes;        // every write, in order
    bool version2;
    std::uint64_t itable_offset;
    const char* earlier = nullptr;  // what the pattern-filled device held before
};

std::vector<std::uint32_t> every_other_zone(std::uint32_t first, std::uint32_t count) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t i = 0; i < count; ++i)
        out.push_back(first + 2 * i);
    return out;
}

std::vector<Area> concat(std::vector<Area> a, const std::vector<Area>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<Scenario> scenarios() {
    std::vector<Scenario> out;
    // Version 1 on 1440 blocks: 1 + 1 map blocks, 15 inode table blocks, first data zone 19.
    out.push_back(
        {"v1_no_bad_blocks",
         {},
         1440,
         {},
         summary(480, 1440, 19, false),
         concat({{"root directory", 19 * 1024, 1024, WRITE_BLOCK}}, table_writes(1, 1, 15)),
         false,
         4096});
    // 7 + 512 + 1 bad zones (20, 22, ... 1058) need an indirect block, a
    // double-indirect block and a second indirect block: the root directory
    // takes 19, then 21 (first indirect), 23 (double), 25 (second indirect).
    // The full first indirect block is written when the second is taken; the
    // second and then the double-indirect block at the end.
    out.push_back({"v1_double_indirect",
                   {},
                   1440,
                   every_other_zone(20, 520),
                   summary(480, 1440, 19, false) + "520 bad blocks\n",
                   concat({{"root directory", 19 * 1024, 1024, WRITE_BLOCK},
                           {"first indirect zone", 21 * 1024, 1024, WRITE_BLOCK},
                           {"second indirect zone", 25 * 1024, 1024, WRITE_BLOCK},
                           {"double-indirect zone", 23 * 1024, 1024, WRITE_BLOCK}},
                          table_writes(1, 1, 15)),
                   false,
                   4096});
    // Version 2 on 2000 blocks: 672 inodes in 42 blocks, first data zone 46;
    // eight bad zones need one indirect block, zone 47.
    out.push_back({"v2_one_indirect",
                   {"-v"},
                   2000,
                   every_other_zone(48, 8),
                   summary(672, 2000, 46, true) + "8 bad blocks\n",
                   concat({{"root directory", 46 * 1024, 1024, WRITE_BLOCK},
                           {"indirect zone", 47 * 1024, 1024, WRITE_BLOCK}},
                          table_writes(1, 1, 42)),
                   true,
                   4096});
    // A GPT made by sfdisk: its protective MBR goes with the boot block; its
    // header in the second half of block 0 and its backup in the last sector,
    // in a free zone, are erased after the tables.
    out.push_back(
        {"v1_over_a_gpt",
         {},
         1440,
         {},
         summary(480, 1440, 19, false),
         concat(concat({{"root directory", 19 * 1024, 1024, WRITE_BLOCK}}, table_writes(1, 1, 15)),
                {{"gpt header", 0x200, 8, "unable to erase the gpt signature at offset 0x200"},
                 {"backup gpt header", 1440 * 1024 - 512, 8,
                  "unable to erase the gpt signature at offset 0x167e00"}}),
         false,
         4096,
         "gpt"});
    return out;
}

enum class Fault { EIO_ERROR, ENOSPC_ERROR, SHORT, FLUSH };

struct FaultCase {
    Scenario scenario;
    std::size_t write;  // 1-based index into scenario.writes; for FLUSH, all are written
    Fault fault;
};

std::string fault_name(Fault f) {
    switch (f) {
        case Fault::EIO_ERROR:
            return "eio";
        case Fault::ENOSPC_ERROR:
            return "enospc";
        case Fault::SHORT:
            return "short";
        case Fault::FLUSH:
            return "flush";
    }
    return "?";
}

std::vector<FaultCase> fault_cases() {
    std::vector<FaultCase> out;
    for (const Scenario& s : scenarios()) {
        for (std::size_t i = 1; i <= s.writes.size(); ++i)
            for (Fault f : {Fault::EIO_ERROR, Fault::ENOSPC_ERROR, Fault::SHORT})
                out.push_back({s, i, f});
        out.push_back({s, s.writes.size() + 1, Fault::FLUSH});
    }
    return out;
}

// The inode times are the one thing two runs may write differently.
void clear_times(std::vector<std::uint8_t>& image, const Scenario& s) {
    for (std::uint64_t inode = 0; inode < 2; ++inode) {
        std::uint64_t record = s.itable_offset + inode * (s.version2 ? 64 : 32);
        std::uint64_t first = record + (s.version2 ? 12 : 8), end = first + (s.version2 ? 12 : 4);
        for (std::uint64_t i = first; i < end && i < image.size(); ++i)
            image[static_cast<std::size_t>(i)] = 0;
    }
}

// The device after a run that stopped at write complete + 1 (none when every
// write went through), with landed bytes of that one written: the original,
// with each earlier area as a clean run writes it.
void expect_device_holds(const std::string& path, std::vector<std::uint8_t> expected,
                         const std::vector<std::uint8_t>& written, const Scenario& s,
                         std::size_t complete, std::uint64_t landed) {
    auto copy = [&](const Area& a, std::uint64_t count) {
        std::copy_n(written.begin() + static_cast<std::ptrdiff_t>(a.offset), count,
                    expected.begin() + static_cast<std::ptrdiff_t>(a.offset));
    };
    for (std::size_t i = 0; i < complete; ++i)
        copy(s.writes[i], s.writes[i].count);
    if (complete < s.writes.size())
        copy(s.writes[complete], landed);
    std::vector<std::uint8_t> actual = st::read_bytes(path);
    clear_times(actual, s);
    clear_times(expected, s);
    ASSERT_EQ(actual.size(), expected.size());
    auto diff = std::mismatch(actual.begin(), actual.end(), expected.begin());
    EXPECT_TRUE(diff.first == actual.end())
        << "first wrong byte at offset " << (diff.first - actual.begin()) << ": "
        << int(*diff.first) << " instead of " << int(*diff.second);
}

std::vector<std::string> command_line(const Scenario& s, const std::string& list) {
    std::vector<std::string> args = s.args;
    if (!s.bad.empty())
        args.insert(args.end(), {"-l", list});
    args.insert(args.end(), {DEVICE, std::to_string(s.blocks)});
    return args;
}

void plant_earlier(const Scenario& s, const std::string& image, const st::TempDir& dir) {
    if (s.earlier != nullptr)
        ec::plant_earlier_content(s.earlier, image, dir.path());
}

// A clean run on a pattern-filled device: what every area holds when written.
struct Reference {
    std::vector<std::uint8_t> original, written;
};

Reference reference_run(const Scenario& s, const st::TempDir& dir) {
    const std::string image = dir.file(std::string(s.name) + ".ref");
    const std::string list = dir.file("list");
    st::make_pattern_image(image, std::uint64_t{s.blocks} * 1024);
    plant_earlier(s, image, dir);
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFailure())
        return {};
    std::string text;
    for (auto z : s.bad)
        text += std::to_string(z) + "\n";
    st::write_file(list, text);
    Reference ref{st::read_bytes(image), {}};
    const EmulatedDisk disk(dir, DEVICE, image);
    st::ProcessResult r = disk.run(command_line(s, list));
    EXPECT_TRUE(r.exited && r.status == 0) << st::describe(r);
    EXPECT_EQ(r.out, s.out);
    // The run writes exactly the areas listed, in that order, one call each.
    const std::vector<std::string> writes = disk.writes();
    std::vector<std::string> expected;
    for (const Area& a : s.writes)
        expected.push_back("write " + DEVICE + " offset=" + std::to_string(a.offset) +
                           " count=" + std::to_string(a.count));
    EXPECT_EQ(writes, expected);
    ref.written = st::read_bytes(image);
    clear_times(ref.written, s);
    return ref;
}

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.scenario.name << ", write " << c.write << ", " << fault_name(c.fault);
}

class WriteFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(WriteFault, GivesItsMessageAndLeavesWhatTheOrderOfWritesSays) {
    const FaultCase& c = GetParam();
    const Scenario& s = c.scenario;
    st::TempDir dir;
    Reference ref = reference_run(s, dir);
    if (HasFailure() || IsSkipped())
        return;

    const std::string image = dir.file("disk.img");
    st::make_pattern_image(image, std::uint64_t{s.blocks} * 1024);
    plant_earlier(s, image, dir);
    ASSERT_FALSE(HasFailure());
    std::map<std::string, std::string> params;
    std::string message;
    if (c.fault == Fault::FLUSH) {
        params["fsync_errno"] = "EIO";
        message = "unable to flush the filesystem to " + DEVICE;
    } else {
        params["write_fail"] = std::to_string(c.write);
        if (c.fault == Fault::ENOSPC_ERROR)
            params["write_errno"] = "ENOSPC";
        if (c.fault == Fault::SHORT)
            params["write_short"] = "1";
        message = s.writes[c.write - 1].message;
    }
    const EmulatedDisk disk(dir, DEVICE, image, params);
    st::ProcessResult r = disk.run(command_line(s, dir.file("list")));
    EXPECT_TRUE(r.exited) << st::describe(r);
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.out, s.out);
    EXPECT_EQ(r.err, "volinit: " + message + "\n");
    // Nothing is written after the failing call.
    EXPECT_EQ(disk.writes().size(), std::min(c.write, s.writes.size()));

    std::size_t complete = std::min(c.write - 1, s.writes.size());
    expect_device_holds(image, ref.original, ref.written, s, complete,
                        c.fault == Fault::SHORT ? s.writes[c.write - 1].count / 2 : 0);
}

INSTANTIATE_TEST_SUITE_P(EveryWrite, WriteFault, ::testing::ValuesIn(fault_cases()),
                         [](const auto& info) {
                             const FaultCase& c = info.param;
                             std::string area = c.fault == Fault::FLUSH
                                                    ? std::string("final")
                                                    : c.scenario.writes[c.write - 1].what;
                             std::replace_if(
                                 area.begin(), area.end(),
                                 [](char ch) { return ch == ' ' || ch == '-'; }, '_');
                             return std::string(c.scenario.name) + "_" + std::to_string(c.write) +
                                    "_" + area + "_" + fault_name(c.fault);
                         });

// A real full device: the image is a sparse file on a tmpfs with only a few
// 4 KiB pages left. The run writes into five (the boot block, superblock and
// both maps share page 0; the inode table spans pages 1 to 4, where the root
// directory's block lands too). Their space is reserved before the first
// write: with fewer pages free the run ends with the system's reason and the
// image as it was, however few pages were missing.
struct FullCase {
    const char* name;
    std::uint64_t free_pages;
    bool enough;
};

const FullCase full_cases[] = {
    {"no_page_left", 0, false},   {"room_for_one_page", 1, false}, {"room_for_two_pages", 2, false},
    {"one_page_short", 4, false}, {"just_enough", 5, true},
};

class FullFilesystem : public ::testing::TestWithParam<FullCase> {};

TEST_P(FullFilesystem, WritesNothingWithoutTheSpace) {
    const FullCase& c = GetParam();
    if (std::string why = st::root_skip_reason(); !why.empty())
        GTEST_SKIP() << why;
    const std::uint64_t pages = 8;
    std::string why;
    auto mount = st::Mount::make("sysforge-full", "tmpfs", &why,
                                 "size=" + std::to_string(pages * 4) + "k,mode=0700");
    if (!mount)
        GTEST_SKIP() << why;

    const Scenario s = scenarios().front();  // version 1, 1440 blocks, no bad blocks
    st::TempDir dir;
    const std::string reference = dir.file("reference.img");
    st::make_image(reference, std::uint64_t{s.blocks} * 1024);
    st::ProcessResult good = run_volinit({reference, std::to_string(s.blocks)});
    ASSERT_TRUE(good.exited && good.status == 0) << st::describe(good);
    std::vector<std::uint8_t> written = st::read_bytes(reference);

    st::write_bytes(
        mount->target() + "/filler",
        std::vector<std::uint8_t>(static_cast<std::size_t>((pages - c.free_pages) * 4096), 0xEE));
    const std::string image = mount->target() + "/disk.img";
    st::make_image(image, std::uint64_t{s.blocks} * 1024);  // sparse: takes no page
    st::ProcessResult r = run_volinit({image, std::to_string(s.blocks)});
    EXPECT_TRUE(r.exited) << st::describe(r);
    EXPECT_EQ(r.out, s.out);
    if (c.enough) {
        EXPECT_EQ(r.status, 0) << st::describe(r);
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_EQ(r.status, 8);
        EXPECT_EQ(r.err, "volinit: unable to reserve the space of the filesystem on " + image +
                             ": No space left on device\n");
    }
    expect_device_holds(image, std::vector<std::uint8_t>(written.size(), 0), written, s,
                        c.enough ? s.writes.size() : 0, 0);
}

INSTANTIATE_TEST_SUITE_P(Tmpfs, FullFilesystem, ::testing::ValuesIn(full_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A real write-back failure: a loop device whose backing file sits on a full
// tmpfs. Every write lands in the device's cache and succeeds; the medium's
// refusal shows only at the flush, which must not be reported as success.
TEST(FullLoopDevice, TheFlushReportsTheWritesTheBackingFileRefused) {
    if (std::string why = st::root_skip_reason(); !why.empty())
        GTEST_SKIP() << why;
    std::string why;
    auto mount = st::Mount::make("sysforge-full", "tmpfs", &why, "size=32k,mode=0700");
    if (!mount)
        GTEST_SKIP() << why;
    st::write_bytes(mount->target() + "/filler", std::vector<std::uint8_t>(32 * 1024, 0xEE));
    const std::string backing = mount->target() + "/disk.img";
    st::make_image(backing, 1440 * 1024);
    auto loop = st::LoopDevice::attach(backing, &why);
    if (!loop)
        GTEST_SKIP() << why;

    st::ProcessResult r = run_volinit({loop->path(), "1440"});
    SKIP_IF_REFUSED_FOR_ANOTHER_LOOP_DEVICE(r, loop->path());
    EXPECT_TRUE(r.exited) << st::describe(r);
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.out, summary(480, 1440, 19, false));
    EXPECT_EQ(r.err, "volinit: unable to flush the filesystem to " + loop->path() + "\n");
    std::vector<std::uint8_t> stored = st::read_bytes(backing);
    EXPECT_TRUE(std::all_of(stored.begin(), stored.end(), [](std::uint8_t b) { return b == 0; }))
        << "the backing file took data it had no room for";
}

}  // namespace
