// SPDX-License-Identifier: GPL-2.0-or-later
// The bad-block list: its text reader in-process, and volinit -l end to end.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "volinit_support.h"

namespace {

using namespace volinit_tests;
using volinit::BadListStatus;

// Gives bad-block lists to volinit's text parser in-process, then runs volinit -l on 1440-block
// images and compares what it prints and writes. The parser tests read each text twice over: once
// whole, and once for each place where it can be cut in two, which must give the same status,
// numbers and line. The process tests each build an image and a list in their own temporary
// directory, so no state passes between them. Accepted lists are judged through the independent
// image reader, refused ones by status, message and an unchanged image.
struct Parsed {
    BadListStatus status;
    std::vector<std::int32_t> numbers;
    std::uint64_t line;
};

// The parser passes context back untouched, so it must be the address of a
// std::vector<std::int32_t>, as both callers here give it. Numbers arrive one at a time, which is
// why those read before a fault are still in the vector afterwards.
void collect(void* context, std::int32_t number) {
    static_cast<std::vector<std::int32_t>*>(context)->push_back(number);
}

// The span borrows the string's storage, so text must outlive its use. Its length comes from
// size() and not from a terminator, which lets a NUL byte inside the text reach the parser.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Parsed parse_whole(const std::string& text) {
    Parsed p{};
    p.status = volinit::parse_bad_block_list(bytes_of(text), collect, &p.numbers, &p.line);
    return p;
}

// The same text handed over in two pieces split at `at`.
Parsed parse_split(const std::string& text, std::size_t at) {
    Parsed p{};
    volinit::BadListScanner s;
    auto all = bytes_of(text);
    // With at equal to 0 or to the text's size one piece is empty, so the scanner has to take an
    // empty read without changing its state. A larger at would break the precondition of first().
    p.status = volinit::scan_bad_block_list(s, all.first(at), collect, &p.numbers);
    // A fault is final: scanning on would overwrite the status and could add numbers from behind
    // the fault.
    if (p.status == BadListStatus::ok)
        p.status = volinit::scan_bad_block_list(s, all.subspan(at), collect, &p.numbers);
    // The end of a piece does not end a number, since "4" may go on with "1" in the next one. In
    // "40\n41" the 41 is therefore handed over only here, and a "+" left at the end becomes junk
    // only here.
    if (p.status == BadListStatus::ok)
        p.status = volinit::finish_bad_block_list(s, collect, &p.numbers);
    p.line = s.line;
    return p;
}

struct TextCase {
    const char* name;
    std::string text;
    BadListStatus status;
    std::vector<std::int32_t> numbers;  // handed over before the reading stopped
    std::uint64_t line;                 // where it stopped (for faults)
};

// A number counts only once white space or the end of the text follows it. "40\n41x\n42\n" thus
// yields just 40: 41 is spoiled by the x, and 42 is never reached. The NUL case gives its length,
// 4, because a string built from the bare literal would stop before the NUL.
const TextCase text_cases[] = {
    {"empty", "", BadListStatus::ok, {}, 1},
    {"white space only", " \t\n\r\v\f\n  ", BadListStatus::ok, {}, 3},
    {"one number", "40\n", BadListStatus::ok, {40}, 2},
    {"no final newline", "40\n41", BadListStatus::ok, {40, 41}, 2},
    {"duplicate", "40 40", BadListStatus::ok, {40, 40}, 1},
    {"signs and white space", "  +7\t-3\n\n 0012 ", BadListStatus::ok, {7, -3, 12}, 3},
    {"int32 limits", "2147483647 -2147483648", BadListStatus::ok, {2147483647, -2147483648}, 1},
    {"junk after a number", "40\n41x\n42\n", BadListStatus::junk, {40}, 2},
    {"word", "bad\n", BadListStatus::junk, {}, 1},
    {"lone sign", "40 -\n", BadListStatus::junk, {40}, 1},
    {"lone sign at the end", "40\n+", BadListStatus::junk, {40}, 2},
    {"two numbers joined by a sign", "5-6", BadListStatus::junk, {}, 1},
    {"hexadecimal", "0x10", BadListStatus::junk, {}, 1},
    {"comment", "# list\n40\n", BadListStatus::junk, {}, 1},
    {"nul byte", std::string("40\n\0", 4), BadListStatus::junk, {40}, 2},
    {"comma separated", "40,41", BadListStatus::junk, {}, 1},
    {"just above int32", "1\n2147483648\n", BadListStatus::out_of_range, {1}, 2},
    {"just below int32", "-2147483649", BadListStatus::out_of_range, {}, 1},
    {"far beyond 64 bits", "123456789012345678901234567890", BadListStatus::out_of_range, {}, 1},
};

class ListText : public ::testing::TestWithParam<TextCase> {};

TEST_P(ListText, ReadsNumbersAndStopsAtTheFirstFault) {
    const TextCase& c = GetParam();
    Parsed whole = parse_whole(c.text);
    EXPECT_EQ(whole.status, c.status);
    EXPECT_EQ(whole.numbers, c.numbers);
    EXPECT_EQ(whole.line, c.line);
    // A number or a fault split across two reads of the file reads the same.
    for (std::size_t at = 0; at <= c.text.size(); ++at) {
        Parsed split = parse_split(c.text, at);
        EXPECT_EQ(split.status, c.status) << "split at " << at;
        EXPECT_EQ(split.numbers, c.numbers) << "split at " << at;
        EXPECT_EQ(split.line, c.line) << "split at " << at;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ListText, ::testing::ValuesIn(text_cases), [](const auto& info) {
    std::string name = info.param.name;
    // GoogleTest accepts only letters, digits and underscores in these names, so "far beyond 64
    // bits" becomes "far_beyond_64_bits". The cast is needed because isalnum is undefined for
    // negative char values.
    std::replace_if(
        name.begin(), name.end(),
        [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return name;
});

// volinit -l on a 1440-block version 1 image (first data zone 19).
constexpr std::uint32_t BLOCKS = 1440;
constexpr std::uint32_t FIRST_DATA_ZONE = 19;

struct ListRun {
    const char* name;
    std::string list;
    std::string tail;                // standard output after the summary
    std::vector<std::uint32_t> bad;  // the zones the bad-block file owns
    std::uint32_t blocks = BLOCKS;
};

const ListRun good_lists[] = {
    {"empty", "", "", {}},
    {"white space only", "  \n\t\n", "", {}},
    {"one number", "700\n", "one bad block\n", {700}},
    {"no final newline", "700\n20", "2 bad blocks\n", {20, 700}},
    {"unsorted", "1439 19 800\n", "3 bad blocks\n", {19, 800, 1439}},
    // Listed twice, marked once: counted once, so the count and the file's
    // size agree with the zones it owns.
    {"duplicate", "700\n700\n", "one bad block\n", {700}},
    // Beyond the filesystem: no zone there, nothing to keep out of a file.
    {"beyond the zone count", "1440\n700\n2147483647\n", "one bad block\n", {700}},
    // 8282 blocks: first data zone 91, and the zone map's 8192 bits end at
    // the last zone, so the zone count itself has no bit to stand on.
    {"the zone count with the zone map full", "8282\n700\n", "one bad block\n", {700}, 8282},
};

class ListRunCase : public ::testing::TestWithParam<ListRun> {};

TEST_P(ListRunCase, MarksTheListedZonesAndCountsThem) {
    const ListRun& c = GetParam();
    st::TempDir dir;
    const std::string image = dir.file("fs.img");
    st::make_pattern_image(image, std::uint64_t{c.blocks} * 1024);
    st::write_file(dir.file("list"), c.list);
    auto r = run_volinit({"-l", dir.file("list"), image});
    ASSERT_TRUE(r.exited && r.status == 0) << st::describe(r);
    EXPECT_EQ(r.err, "");
    auto fs = checked_image(image);
    EXPECT_EQ(r.out, summary_of(fs) + c.tail);
    EXPECT_EQ(bad_zones_of(fs), c.bad);
    for (auto z : c.bad)
        EXPECT_TRUE(fs.zone_bit(z)) << z;
    // The root names the bad-block file exactly when there is one.
    EXPECT_EQ(fs.root_entries.size(), c.bad.empty() ? 2u : 3u);
    if (!c.bad.empty()) {
        EXPECT_EQ(fs.root_entries[2].name, ".badblocks");
        EXPECT_EQ(fs.root_entries[2].inode, 2);
        EXPECT_EQ(fs.inode(2).size, c.bad.size() * 1024);
    }
}

INSTANTIATE_TEST_SUITE_P(Lists, ListRunCase, ::testing::ValuesIn(good_lists), [](const auto& info) {
    std::string name = info.param.name;
    // Only spaces are replaced, so a case name with other punctuation would be refused by
    // GoogleTest.
    std::replace(name.begin(), name.end(), ' ', '_');
    return name;
});

struct RefusedList {
    const char* name;
    std::string list;  // written to the list file; "@dir", "@missing", "@zero" name others
    std::string err;
};

const RefusedList refused_lists[] = {
    {"metadata block", "700\n18\n", "volinit: bad blocks before data-area: cannot make fs\n"},
    {"block 0", "0", "volinit: bad blocks before data-area: cannot make fs\n"},
    {"negative", "-5\n", "volinit: bad blocks before data-area: cannot make fs\n"},
    {"junk", "700\n701 bad\n", "volinit: file of bad blocks, line 2: not a block number\n"},
    // A list is text: "%s" in it must never reach a format.
    {"format directives", "%s%n%s\n", "volinit: file of bad blocks, line 1: not a block number\n"},
    {"beyond int32", "\n\n4294967296\n",
     "volinit: file of bad blocks, line 3: block number out of range\n"},
    {"directory", "@dir", "volinit: unable to read file of bad blocks: Is a directory\n"},
    {"missing", "@missing", "volinit: can't open file of bad blocks\n"},
    // An endless file ends at its first fault instead of being read for ever.
    {"endless zeros", "@zero", "volinit: file of bad blocks, line 1: not a block number\n"},
};

class RefusedListCase : public ::testing::TestWithParam<RefusedList> {};

TEST_P(RefusedListCase, EndsThroughFatalWithTheImageUntouched) {
    const RefusedList& c = GetParam();
    st::TempDir dir;
    const std::string image = dir.file("fs.img");
    st::make_pattern_image(image, BLOCKS * 1024);
    const auto before = st::read_bytes(image);
    std::string list = dir.file("list");
    // The markers replace the path itself, and only the last branch writes a file. "no such list"
    // is never created, so opening it fails.
    if (c.list == "@dir")
        list = dir.path();
    else if (c.list == "@missing")
        list = dir.file("no such list");
    else if (c.list == "@zero")
        list = "/dev/zero";
    else
        st::write_file(list, c.list);
    auto r = run_volinit({"-l", list, image});
    ASSERT_TRUE(r.exited) << st::describe(r);
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.err, c.err);
    // Compared inside EXPECT_TRUE so that a mismatch prints this short text instead of the bytes
    // of two images.
    EXPECT_TRUE(st::read_bytes(image) == before) << "the image changed";
}

INSTANTIATE_TEST_SUITE_P(Lists, RefusedListCase, ::testing::ValuesIn(refused_lists),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

// -c adds nothing to the result for a regular file: the output has no progress report, and the
// listed zone is the only bad one.
TEST(ListRun, IsReadForAnImageFileEvenWithTheScanAsked) {
    st::TempDir dir;
    const std::string image = dir.file("fs.img");
    st::make_image(image, BLOCKS * 1024);
    st::write_file(dir.file("list"), "100\n");
    auto r = run_volinit({"-c", "-l", dir.file("list"), image});
    ASSERT_TRUE(r.exited && r.status == 0) << st::describe(r);
    auto fs = checked_image(image);
    EXPECT_EQ(r.out, summary_of(fs) + "one bad block\n");
    EXPECT_EQ(bad_zones_of(fs), std::vector<std::uint32_t>{100});
}

TEST(ListRun, FirstDataZoneBadSendsTheRootToTheNextGoodZone) {
    st::TempDir dir;
    const std::string image = dir.file("fs.img");
    st::make_image(image, BLOCKS * 1024);
    st::write_file(dir.file("list"), "19 20\n");
    auto r = run_volinit({"-l", dir.file("list"), image});
    ASSERT_TRUE(r.exited && r.status == 0) << st::describe(r);
    auto fs = checked_image(image);
    // The zone numbers below hold only for this layout, so the test stops here if it differs.
    ASSERT_EQ(fs.s_firstdatazone, FIRST_DATA_ZONE);
    EXPECT_TRUE(fs.zone_bit(19));  // bit 1 of the map
    // Zone z has bit z - 19 + 1 of the map, so zone 19 is bit 1, mask 0x02 in the first element.
    EXPECT_EQ(fs.zone_map[0] & 0x02, 0x02);
    // 19 and 20 are taken by the bad-block file, which leaves 21 as the first zone the root can
    // have.
    EXPECT_EQ(fs.inode(1).zone[0], 21u);
    EXPECT_EQ(bad_zones_of(fs), (std::vector<std::uint32_t>{19, 20}));
}

}  // namespace
