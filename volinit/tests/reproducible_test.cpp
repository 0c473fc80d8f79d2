// SPDX-License-Identifier: GPL-2.0-or-later
// SOURCE_DATE_EPOCH: the same command on the same input gives the same image.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "build_paths.h"
#include "files.h"
#include "process.h"

namespace {

using namespace sysforge::testing;

// Runs the volinit program on 1440 KiB images and reads the inode time fields straight out of the
// resulting bytes, without a filesystem parser. Each test prepares an image in its own temporary
// directory, passes it with one of the ROADS option sets to make(), and then checks the exit
// status before trusting the bytes. The offsets in inode_times() hold only for this image size and
// layout, so a change to IMAGE_BYTES or to the maps in front of the inode table must be carried
// through to them.
constexpr std::uint64_t IMAGE_BYTES = 1440 * 1024;
constexpr std::size_t INODE_TABLE = 4 * 1024;  // blocks 0, 1, one inode map, one zone map

// Widens each byte before shifting: a plain uint8_t would be promoted to signed int, and a top
// byte of 0x80 or more shifted by 24 would not fit it. at() throws if the image is too short,
// rather than reading past its end.
std::uint32_t le32_at(const std::vector<std::uint8_t>& image, std::size_t offset) {
    return static_cast<std::uint32_t>(image.at(offset)) |
           static_cast<std::uint32_t>(image.at(offset + 1)) << 8 |
           static_cast<std::uint32_t>(image.at(offset + 2)) << 16 |
           static_cast<std::uint32_t>(image.at(offset + 3)) << 24;
}

// Every time field of inodes 1 (root) and 2 (bad blocks) of a 1440-block image.
std::vector<std::uint32_t> inode_times(const std::vector<std::uint8_t>& image, bool version2) {
    // The root's fields come first, then the bad-block inode's: six entries for version 2, two for
    // version 1. Callers split the vector at its middle.
    std::vector<std::uint32_t> times;
    for (std::size_t inode = 1; inode <= 2; ++inode) {
        if (version2) {
            // Inode numbers start at 1, hence the subtraction. For inode 2 the first time field is
            // at 4096 + 64 + 12 = 4172 here, and the single one of version 1 at 4096 + 32 + 8 =
            // 4136.
            std::size_t base = INODE_TABLE + (inode - 1) * 64;
            for (std::size_t field : {12, 16, 20})
                times.push_back(le32_at(image, base + field));
        } else {
            times.push_back(le32_at(image, INODE_TABLE + (inode - 1) * 32 + 8));
        }
    }
    return times;
}

struct Road {
    const char* name;
    std::vector<std::string> options;
    bool has(const std::string& option) const {
        for (const std::string& o : options)
            if (o == option)
                return true;
        return false;
    }
};
// Later tests pick ROADS[0] and ROADS[1] by position, so new entries belong at the end.
const std::vector<Road> ROADS = {
    {"version 1", {}},
    {"version 2", {"-v"}},
    {"version 1, bad blocks", {"-l", "@LIST@"}},
    {"version 2, bad blocks", {"-v", "-l", "@LIST@"}},
};

// "@LIST@" becomes the path of the file "list" in dir, since the table is built before any
// directory exists. A caller using a bad-block road must write that file first.
ProcessResult make(const TempDir& dir, const Road& road, const std::string& image,
                   const std::map<std::string, std::string>& env,
                   const std::vector<std::string>& unset = {}) {
    ProcessOptions o;
    o.program = volinit_path();
    for (const std::string& a : road.options)
        o.argv.push_back(a == "@LIST@" ? dir.file("list") : a);
    o.argv.insert(o.argv.begin(), "volinit");
    o.argv.push_back(image);
    o.env = env;
    o.unset_env = unset;
    return run_process(o);
}

TEST(ReproducibleImages, SameEpochGivesTheSameBytesSecondsApart) {
    TempDir dir;
    write_file(dir.file("list"), "700\n701\n");
    for (const Road& road : ROADS) {
        SCOPED_TRACE(road.name);
        bool version2 = road.has("-v");
        bool bad = road.has("-l");
        // Both images start from the same pattern, so blocks the run leaves alone compare equal
        // too.
        make_pattern_image(dir.file("a"), IMAGE_BYTES);
        make_pattern_image(dir.file("b"), IMAGE_BYTES);
        ProcessResult first = make(dir, road, dir.file("a"), {{"SOURCE_DATE_EPOCH", "1700000000"}});
        ASSERT_EQ(first.status, 0) << describe(first);
        ::sleep(2);
        ProcessResult second =
            make(dir, road, dir.file("b"), {{"SOURCE_DATE_EPOCH", "1700000000"}});
        ASSERT_EQ(second.status, 0) << describe(second);
        EXPECT_EQ(first.out, second.out);
        std::vector<std::uint8_t> a = read_bytes(dir.file("a"));
        EXPECT_TRUE(a == read_bytes(dir.file("b"))) << "the two images differ";
        std::vector<std::uint32_t> times = inode_times(a, version2);
        std::size_t fields = version2 ? 3 : 1;
        for (std::size_t i = 0; i < fields; ++i)
            EXPECT_EQ(times[i], 1700000000u) << "root inode, field " << i;
        // Without a list the bad-block inode is unused and its times must be 0, not the epoch.
        for (std::size_t i = fields; i < 2 * fields; ++i)
            EXPECT_EQ(times[i], bad ? 1700000000u : 0u) << "bad-block inode, field " << i;
    }
}

TEST(ReproducibleImages, WithoutTheVariableTheClockIsStored) {
    TempDir dir;
    write_file(dir.file("list"), "700\n");
    // An empty value must act like an absent one: the clock is used and the run succeeds.
    for (const char* empty : {"unset", "empty"}) {
        for (const Road& road : ROADS) {
            SCOPED_TRACE(std::string(road.name) + ", " + empty);
            bool version2 = road.has("-v");
            bool bad = road.has("-l");
            make_image(dir.file("img"), IMAGE_BYTES);
            // Stored times are whole seconds, so the clock readings around the run bound them
            // inclusively.
            auto before = static_cast<std::uint32_t>(std::time(nullptr));
            ProcessResult r = std::string(empty) == "empty"
                                  ? make(dir, road, dir.file("img"), {{"SOURCE_DATE_EPOCH", ""}})
                                  : make(dir, road, dir.file("img"), {}, {"SOURCE_DATE_EPOCH"});
            auto after = static_cast<std::uint32_t>(std::time(nullptr));
            ASSERT_EQ(r.status, 0) << describe(r);
            std::vector<std::uint32_t> times = inode_times(read_bytes(dir.file("img")), version2);
            // Without bad blocks only the root's half is checked, 3 of 6 fields or 1 of 2.
            std::size_t used = bad ? times.size() : times.size() / 2;
            for (std::size_t i = 0; i < used; ++i) {
                EXPECT_GE(times[i], before) << "field " << i;
                EXPECT_LE(times[i], after) << "field " << i;
            }
        }
    }
}

TEST(ReproducibleImages, TheWidestTimeIsStoredWhole) {
    TempDir dir;
    make_image(dir.file("img"), IMAGE_BYTES);
    // 4294967295 is 2^32 - 1, the largest value the field holds; passing through a signed 32-bit
    // type would spoil it.
    ProcessResult r = make(dir, ROADS[1], dir.file("img"), {{"SOURCE_DATE_EPOCH", "4294967295"}});
    ASSERT_EQ(r.status, 0) << describe(r);
    std::vector<std::uint32_t> times = inode_times(read_bytes(dir.file("img")), true);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(times[i], 4294967295u);
}

// A pipeline that asks for a fixed time and misspells it must not get an
// image with the clock's time in it: the run ends before anything is written.
TEST(ReproducibleImages, AMalformedEpochIsRefusedAndNothingIsWritten) {
    TempDir dir;
    // Signs and leading blanks are listed because strtoul-style parsing accepts them. 4294967296
    // is one past the limit, and the last value overflows 64 bits as well.
    for (const char* value :
         {"abc", "-1", "+5", " 5", "5 ", "12x", "1.5", "4294967296", "99999999999999999999999"}) {
        SCOPED_TRACE(value);
        make_pattern_image(dir.file("img"), IMAGE_BYTES);
        std::vector<std::uint8_t> before = read_bytes(dir.file("img"));
        ProcessResult r = make(dir, ROADS[0], dir.file("img"), {{"SOURCE_DATE_EPOCH", value}});
        EXPECT_EQ(r.status, 8) << describe(r);
        EXPECT_EQ(r.err,
                  "volinit: SOURCE_DATE_EPOCH is not a number of seconds since 1970 that fits 32 "
                  "bits\n");
        EXPECT_TRUE(read_bytes(dir.file("img")) == before) << "the image was changed";
    }
}

}  // namespace
