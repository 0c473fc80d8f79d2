// SPDX-License-Identifier: GPL-2.0-or-later
// The read test of a block device (-c) against the emulated disk's faults:
// what is marked, what is printed, the reads it makes and its progress line.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "volinit_support.h"

namespace {

using namespace volinit_tests;

constexpr std::uint32_t BLOCKS = 1440;  // version 1: first data zone 19

struct ScanRun {
    st::ProcessResult result;
    std::vector<std::string> log;     // the scan's calls and everything after them
    std::vector<std::string> search;  // the search for earlier signatures before the scan
};

// The search for earlier signatures reads the device before the scan and
// ends by giving the descriptor its readahead back.
const std::string END_OF_SEARCH = "fadvise /dev/sdw offset=0 len=0 NORMAL";

ScanRun scan(const st::TempDir& dir, const std::string& image,
             const std::map<std::string, std::string>& faults, const TestLayout& layout = V1) {
    EmulatedDisk disk(dir, "/dev/sdw", image, faults);
    ScanRun run;
    run.result = disk.run(with_options(layout, {"-c", "/dev/sdw"}));
    const auto log = disk.log_lines();
    const auto end = std::find(log.begin(), log.end(), END_OF_SEARCH);
    if (end == log.end()) {
        run.log = log;
        return run;
    }
    run.search.assign(log.begin(), end);
    run.log.assign(end + 1, log.end());
    return run;
}

bool wrote_anything(const std::vector<std::string>& log) {
    for (const auto& line : log)
        if (line.starts_with("write "))
            return true;
    return false;
}

struct FaultCase {
    const char* name;
    std::map<std::string, std::string> faults;
    std::string tail;  // standard output after the summary
    std::vector<std::uint32_t> bad;
    std::string err = "";
};

// The search for earlier signatures reads the last sectors of the device too.
const std::string LAST_SECTORS_UNREAD =
    "volinit: some blocks of /dev/sdw could not be read in the search for earlier signatures; "
    "any signature in them is left as it is\n";

const FaultCase fault_cases[] = {
    {"no_errors", {}, "", {}},
    {"one_bad_block", {{"bad_blocks", "700"}}, "one bad block\n", {700}},
    // The chunk at 704 comes back 5 blocks short: 709 marked, the next chunk at 710.
    {"short_read", {{"bad_blocks", "709"}}, "one bad block\n", {709}},
    // A device that fails the whole request: one block marked per failed read,
    // from the chunk's start up to the unreadable one.
    {"read_fails_outright",
     {{"bad_blocks", "709"}, {"bad_read", "fail"}},
     "6 bad blocks\n",
     {704, 705, 706, 707, 708, 709}},
    // 3.5 blocks of the chunk at 704 come back: 707 is marked, not 708.
    {"three_and_a_half_blocks",
     {{"bad_sectors", std::to_string(2 * 707 + 1)}},
     "Weird values in do_check: probably bugs\none bad block\n",
     {707}},
    {"two_in_one_chunk", {{"bad_blocks", "800,803"}}, "2 bad blocks\n", {800, 803}},
    {"first_data_zone", {{"bad_blocks", "19"}}, "one bad block\n", {19}},
    {"last_zone", {{"bad_blocks", "1439"}}, "one bad block\n", {1439}, LAST_SECTORS_UNREAD},
    {"a_run_at_the_end",
     {{"bad_blocks", "1430-1439"}},
     "10 bad blocks\n",
     zone_range(1430, 10),
     LAST_SECTORS_UNREAD},
};

class ScanFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ScanFaults, MarksWhatCannotBeReadAndBuildsAroundIt) {
    const FaultCase& c = GetParam();
    st::TempDir dir;
    const std::string image = dir.file("disk.img");
    st::make_pattern_image(image, BLOCKS * 1024);
    auto run = scan(dir, image, c.faults);
    ASSERT_TRUE(run.result.exited && run.result.status == 0) << st::describe(run.result);
    EXPECT_EQ(run.result.err, c.err);
    auto fs = checked_image(image);
    EXPECT_EQ(run.result.out, summary_of(fs) + c.tail);
    EXPECT_EQ(bad_zones_of(fs), c.bad);
    // The root directory goes to the first zone the scan left good.
    std::uint32_t root_zone = fs.s_firstdatazone;
    while (std::find(c.bad.begin(), c.bad.end(), root_zone) != c.bad.end())
        ++root_zone;
    EXPECT_EQ(fs.inode(1).zone[0], root_zone);
    // Zones never taken keep what the disk held.
    for (std::uint32_t z : c.bad)
        EXPECT_EQ(st::read_bytes(image)[z * 1024l + 5], st::pattern_byte(z * 1024l + 5)) << z;
}

INSTANTIATE_TEST_SUITE_P(Faults, ScanFaults, ::testing::ValuesIn(fault_cases),
                         [](const auto& info) { return std::string(info.param.name); });

class ScanMetadataFault : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(ScanMetadataFault, RefusesTheDeviceAndWritesNothing) {
    st::TempDir dir;
    const std::string image = dir.file("disk.img");
    st::make_pattern_image(image, BLOCKS * 1024);
    const auto before = st::read_bytes(image);
    auto run = scan(dir, image, {{"bad_blocks", std::to_string(GetParam()) + ",900"}});
    ASSERT_TRUE(run.result.exited) << st::describe(run.result);
    EXPECT_EQ(run.result.status, 8);
    EXPECT_EQ(run.result.err, "volinit: bad blocks before data-area: cannot make fs\n");
    EXPECT_FALSE(wrote_anything(run.log));
    EXPECT_TRUE(st::read_bytes(image) == before) << "the image changed";
}

// The boot block, the superblock, both maps, the inode table's first and last blocks.
INSTANTIATE_TEST_SUITE_P(Blocks, ScanMetadataFault, ::testing::Values(0u, 1u, 2u, 3u, 4u, 18u));

std::vector<std::string> reads_of(const std::vector<std::string>& log) {
    std::vector<std::string> out;
    for (const auto& line : log)
        if (line.starts_with("read /dev/sdw offset=") && line.find(" -> ") != std::string::npos)
            out.push_back(line.substr(14));
    return out;
}

// 16 filesystem blocks per read, whatever their size; the last chunk ends at
// the last zone. With 4096-byte blocks an unreadable page marks the block it is.
TEST(ScanReads, SixteenBlocksAtATimeAndTheLastChunkEndsAtTheLastZone) {
    struct Case {
        const TestLayout* layout;
        std::map<std::string, std::string> faults;
        std::string out;
        std::vector<std::string> reads;
        std::vector<std::uint32_t> bad;
    };
    const Case cases[] = {
        {&V1,
         {{"log_reads", "1"}},
         summary(64, 100, 6, V1),
         {
             "offset=0 count=16384 -> 16384",
             "offset=16384 count=16384 -> 16384",
             "offset=32768 count=16384 -> 16384",
             "offset=49152 count=16384 -> 16384",
             "offset=65536 count=16384 -> 16384",
             "offset=81920 count=16384 -> 16384",
             "offset=98304 count=4096 -> 4096",
         },
         {}},
        {&V3_4096,
         {{"log_reads", "1"}, {"bad_blocks", "200-203"}},
         summary(64, 100, 5, V3_4096) + "one bad block\n",
         {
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
         },
         {50}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout->name);
        st::TempDir dir;
        const std::string image = dir.file("disk.img");
        st::make_image(image, 100 * c.layout->block_size);
        auto run = scan(dir, image, c.faults, *c.layout);
        ASSERT_TRUE(run.result.exited && run.result.status == 0) << st::describe(run.result);
        EXPECT_EQ(run.result.out, c.out);
        EXPECT_EQ(reads_of(run.log), c.reads);
        auto fs = checked_image(image);
        EXPECT_EQ(bad_zones_of(fs), c.bad);
        EXPECT_EQ(fs.inode(2).size, c.bad.size() * c.layout->block_size);
    }
}

// After a short read the device itself is asked for the block the read
// stopped at, past the page cache; when it cannot read it either, that block
// is marked and the next chunk starts right after it, nothing read again.
TEST(ScanReads, AfterAShortReadGoesOnRightAfterTheBadBlockWithoutRereading) {
    st::TempDir dir;
    const std::string image = dir.file("disk.img");
    st::make_image(image, 100 * 1024);
    auto run = scan(dir, image, {{"log_reads", "1"}, {"bad_blocks", "50"}});
    ASSERT_TRUE(run.result.exited && run.result.status == 0) << st::describe(run.result);
    EXPECT_EQ(reads_of(run.log), (std::vector<std::string>{
                                     "offset=0 count=16384 -> 16384",
                                     "offset=16384 count=16384 -> 16384",
                                     "offset=32768 count=16384 -> 16384",
                                     "offset=49152 count=16384 -> 2048",
                                     "offset=49152 count=4096 -> 2048",  // its page, directly
                                     "offset=52224 count=16384 -> 16384",
                                     "offset=68608 count=16384 -> 16384",
                                     "offset=84992 count=16384 -> 16384",
                                     "offset=101376 count=1024 -> 1024",
                                 }));
    EXPECT_TRUE(run.result.out.ends_with("\n\none bad block\n")) << run.result.out;
}

// A failed readahead folio fails buffered reads of good blocks. The device
// reads the block where the read stopped, but another page of the window (the
// bad block 92) it does not: the stop was that page's. The failed folio is
// dropped, the same blocks are read again with readahead off, and only the bad
// block is marked. (The folio lies past the first 66 KiB, where the search for
// earlier signatures reads before the scan.)
TEST(ScanReads, AFailedReadaheadFolioCostsOnlyTheBadPageInIt) {
    st::TempDir dir;
    const std::string image = dir.file("disk.img");
    st::make_image(image, 100 * 1024);
    auto run =
        scan(dir, image, {{"log_reads", "1"}, {"cache_fails", "80-95"}, {"bad_blocks", "92"}});
    ASSERT_TRUE(run.result.exited && run.result.status == 0) << st::describe(run.result);
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(reads_of(run.log), (std::vector<std::string>{
                                     "offset=0 count=16384 -> 16384",
                                     "offset=16384 count=16384 -> 16384",
                                     "offset=32768 count=16384 -> 16384",
                                     "offset=49152 count=16384 -> 16384",
                                     "offset=65536 count=16384 -> 16384",
                                     "offset=81920 count=16384 -> EIO",
                                     "offset=81920 count=4096 -> 4096",  // the device reads it
                                     "offset=86016 count=4096 -> 4096",  // and the window on
                                     "offset=90112 count=4096 -> 4096",
                                     "offset=94208 count=4096 -> EIO",  // up to the bad page
                                     "offset=81920 count=16384 -> 12288",
                                     "offset=94208 count=4096 -> EIO",  // block 92 itself
                                     "offset=95232 count=7168 -> 7168",
                                 }));
    std::vector<std::string> advice;
    for (const auto& line : run.log)
        if (line.starts_with("fadvise "))
            advice.push_back(line);
    EXPECT_EQ(advice, (std::vector<std::string>{
                          "fadvise /dev/sdw offset=0 len=0 DONTNEED",
                          "fadvise /dev/sdw offset=0 len=0 RANDOM",
                          "fadvise /dev/sdw offset=0 len=4276224 DONTNEED",
                          "fadvise /dev/sdw offset=0 len=0 NORMAL",
                      }));
    EXPECT_TRUE(run.result.out.ends_with("Maxsize=268966912\n\none bad block\n")) << run.result.out;
    EXPECT_EQ(bad_zones_of(checked_image(image)), std::vector<std::uint32_t>{92});
}

// A block that fails once and then reads (a marginal sector) stops a buffered
// read; the direct probe reads it and every other page of the readahead
// window, so nothing else explains the stop: the block is marked, not read
// again and handed to a file.
TEST(ScanReads, ABlockTheDeviceFailsOnceIsMarked) {
    for (const char* window_kb : {"16", "128"}) {
        SCOPED_TRACE(std::string("readahead ") + window_kb + " KiB");
        st::TempDir dir;
        const std::string image = dir.file("disk.img");
        st::make_image(image, 100 * 1024);
        auto run = scan(dir, image,
                        {{"log_reads", "1"}, {"flaky_blocks", "50"}, {"readahead_kb", window_kb}});
        ASSERT_TRUE(run.result.exited && run.result.status == 0) << st::describe(run.result);
        const auto reads = reads_of(run.log);
        const std::size_t window_pages = std::string(window_kb) == "16" ? 3 : 13;
        ASSERT_GE(reads.size(), 6 + window_pages) << ::testing::PrintToString(reads);
        EXPECT_EQ(reads[3], "offset=49152 count=16384 -> 2048");
        EXPECT_EQ(reads[4], "offset=49152 count=4096 -> 4096");
        // The window's other pages, from the page after block 50's on (the last read
        // of the larger one meets the end of the device).
        for (std::size_t i = 0; i < window_pages; ++i)
            EXPECT_EQ(reads[5 + i].substr(0, reads[5 + i].find(' ')),
                      "offset=" + std::to_string(53248 + 4096 * i));
        EXPECT_EQ(reads[5 + window_pages], "offset=52224 count=16384 -> 16384");
        for (const auto& line : run.log)
            EXPECT_EQ(line.find(" RANDOM"), std::string::npos) << line;
        EXPECT_TRUE(run.result.out.ends_with("\n\none bad block\n")) << run.result.out;
        EXPECT_EQ(bad_zones_of(checked_image(image)), std::vector<std::uint32_t>{50});
    }
}

TEST(ScanReads, DropsTheCachedPagesBeforeTheFirstReadAndLeavesReadaheadOn) {
    st::TempDir dir;
    const std::string image = dir.file("disk.img");
    st::make_image(image, 100 * 1024);
    auto run = scan(dir, image, {{"log_reads", "1"}});
    ASSERT_TRUE(run.result.exited && run.result.status == 0) << st::describe(run.result);
    std::vector<std::string> calls;
    for (const auto& line : run.log) {
        if (line.starts_with("read "))
            break;
        if (line.starts_with("fsync ") || line.starts_with("fadvise "))
            calls.push_back(line);
    }
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "fsync /dev/sdw",
                         "fadvise /dev/sdw offset=0 len=0 DONTNEED",
                     }));
    // With no bad block the whole scan runs with the kernel's readahead.
    for (const auto& line : run.log)
        EXPECT_EQ(line.find(" RANDOM"), std::string::npos) << line;
}

// The progress line while a read hangs the way a failing disk's does (the
// reading thread takes no signal meanwhile): the reports still come every 5
// seconds, at the position of the hanging read, one behind the other on one
// line, and the count follows on that line. A report held back until the read
// returns would come once, not twice.
TEST(ScanProgress, ReportsEveryFiveSecondsEvenWhileAReadHangs) {
    st::TempDir dir;
    const std::string image = dir.file("disk.img");
    st::make_image(image, BLOCKS * 1024);
    // The chunk at 688 hangs from 0 s to 11 s: ticks at 5 s and 10 s.
    auto run =
        scan(dir, image, {{"hang_blocks", "700"}, {"hang_seconds", "11"}, {"bad_blocks", "1000"}});
    ASSERT_TRUE(run.result.exited && run.result.status == 0) << st::describe(run.result);
    auto fs = checked_image(image);
    EXPECT_EQ(run.result.out, summary_of(fs) + "688 ...688 ...one bad block\n");
}

// A tick at position 0 prints nothing but the reports go on: the first chunk
// hangs past the first tick, then slow reads carry the scan past the second.
TEST(ScanProgress, NothingAtPositionZeroAndTheReportsGoOn) {
    st::TempDir dir;
    const std::string image = dir.file("disk.img");
    st::make_image(image, BLOCKS * 1024);
    // 0 s to 6 s on chunk 0, then 89 reads of 60 ms: the end at about 11.4 s.
    auto run =
        scan(dir, image, {{"hang_blocks", "3"}, {"hang_seconds", "6"}, {"read_delay_ms", "60"}});
    ASSERT_TRUE(run.result.exited && run.result.status == 0) << st::describe(run.result);
    auto fs = checked_image(image);
    const std::string progress = after_summary(run.result.out, fs);
    const unsigned position = first_report(progress);
    EXPECT_EQ(progress, std::to_string(position) + " ...");
    EXPECT_GT(position, 0u);
    EXPECT_LT(position, BLOCKS);
    EXPECT_EQ(position % 16, 0u);
}

// In-process: the alarm outlives the scan; a tick after the end prints
// nothing and sets no new alarm.
TEST(ScanProgress, ATickAfterTheEndPrintsNothingAndStops) {
    st::TempDir dir;
    st::make_image(dir.file("disk.img"), 64 * 1024);
    volinit::Settings settings;
    volinit::Tables tables;
    tables.figures.firstdatazone = 10;
    tables.zones = 64;
    tables.zone_map = volinit::allocate_table(1024);
    std::memset(tables.zone_map.get(), 0, 1024);
    volinit::Target target;
    target.fd = ::open(dir.file("disk.img").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(target.fd, 0);

    std::fflush(stdout);
    int saved_stdout = ::dup(STDOUT_FILENO);
    int out = ::open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    ::dup2(out, STDOUT_FILENO);
    volinit::check_blocks(settings, target, tables);
    std::fflush(stdout);
    unsigned left = ::alarm(0);  // the alarm set at the start is still there
    ::raise(SIGALRM);
    unsigned renewed = ::alarm(0);
    std::fflush(stdout);
    ::dup2(saved_stdout, STDOUT_FILENO);
    ::close(saved_stdout);
    ::close(out);
    ::close(target.fd);

    EXPECT_GT(left, 0u);
    EXPECT_EQ(renewed, 0u);
    EXPECT_EQ(volinit::scan_position.load(), 64u);
    EXPECT_EQ(tables.bad_block_count, 0);
    EXPECT_EQ(st::read_file(dir.file("out")), "");
}

}  // namespace
