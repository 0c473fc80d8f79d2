// SPDX-License-Identifier: GPL-2.0-or-later
// volinit's command line: the parser in-process, then the messages and
// statuses of each road, run as a real process.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "volinit_support.h"

using namespace volinit_tests;
using namespace volinit;

namespace {

// Feeds volinit command lines in two ways and checks what comes back. The in-process tests go
// through parse, which hands a word list to parse_command_line and returns the verdict with the
// settings it filled in. The later tests start the real program and compare its output, errors and
// exit status, so they also cover refusals made after parsing, such as a file that cannot be
// opened. In the process tests 16 goes with the usage text and 8 with a message under the
// program's name.
struct Parsed {
    CommandLine verdict;
    Settings v;
};

// The settings keep pointers into the words, so the words must outlive the call. Growing the outer
// vector moves the inner ones without moving their strings, so pointers from earlier calls stay
// good. The argv array itself dies on return. Many calls share one process, so a result must not
// depend on where an earlier scan stopped.
Parsed parse(std::vector<std::string> args) {
    static std::vector<std::vector<std::string>> keep;  // optarg points into these
    keep.push_back(std::move(args));
    auto& words = keep.back();
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    // The count passed on leaves this null out, as main's argc does. With an empty word list argc
    // is 0 and argv[0] is null, which must give USAGE.
    argv.push_back(nullptr);
    Parsed p{CommandLine::BUILD, {}};
    p.verdict = parse_command_line(p.v, static_cast<int>(words.size()), argv.data());
    return p;
}

TEST(CommandLine, VerdictsForEachShapeOfTheCommandLine) {
    struct Case {
        std::vector<std::string> args;
        CommandLine verdict;
    };
    // An empty block count counts as none given, and an operand after the count is ignored. The
    // smallest accepted negative inode count differs by layout, -32 in version 1 and -16 in
    // version 2. Since "-i -16 -v" builds while "-i -16" alone does not, the count can be judged
    // only once the options are all read.
    const Case cases[] = {
        {{"volinit", "-V"}, CommandLine::VERSION},
        {{"volinit", "--version"}, CommandLine::VERSION},
        {{"volinit", "-V", "img"}, CommandLine::USAGE},
        {{"volinit", "--versionx"}, CommandLine::USAGE},
        {{"volinit"}, CommandLine::USAGE},
        {{}, CommandLine::USAGE},
        {{"volinit", "-x", "img"}, CommandLine::USAGE},
        {{"volinit", "img", "-i"}, CommandLine::USAGE},
        {{"volinit", "img", "-l"}, CommandLine::USAGE},
        {{"volinit", "-n", "15", "img"}, CommandLine::USAGE},
        {{"volinit", "-n", "14x", "img"}, CommandLine::USAGE},
        {{"volinit", "-n", "", "img"}, CommandLine::USAGE},
        {{"volinit", "img", "100k"}, CommandLine::BLOCK_COUNT},
        {{"volinit", "img", "k"}, CommandLine::BLOCK_COUNT},
        {{"volinit", "img", " "}, CommandLine::BLOCK_COUNT},
        {{"volinit", "img", ""}, CommandLine::BUILD},
        {{"volinit", "img", "1440", "extra"}, CommandLine::BUILD},
        // An inode count that rounds to no inode table block.
        {{"volinit", "-i", "-1", "img"}, CommandLine::USAGE},
        {{"volinit", "-i", "-31", "img"}, CommandLine::USAGE},
        {{"volinit", "-i", "-32", "img"}, CommandLine::BUILD},
        {{"volinit", "-v", "-i", "-15", "img"}, CommandLine::USAGE},
        {{"volinit", "-i", "-16", "-v", "img"}, CommandLine::BUILD},
        {{"volinit", "-i", "-16", "img"}, CommandLine::USAGE},
        // MINIX 3 names are always 60 characters, and only it has a block size.
        {{"volinit", "-3", "-v", "img"}, CommandLine::USAGE},
        {{"volinit", "-v", "-3", "img"}, CommandLine::USAGE},
        {{"volinit", "-3", "-n", "14", "img"}, CommandLine::USAGE},
        {{"volinit", "-n30", "-3", "img"}, CommandLine::USAGE},
        {{"volinit", "-B", "1024", "img"}, CommandLine::USAGE},
        {{"volinit", "-v", "-B", "1024", "img"}, CommandLine::USAGE},
        {{"volinit", "-3", "-B", "512", "img"}, CommandLine::USAGE},
        {{"volinit", "-3", "-B", "8192", "img"}, CommandLine::USAGE},
        {{"volinit", "-3", "-B", "1k", "img"}, CommandLine::USAGE},
        {{"volinit", "-3", "-B", "", "img"}, CommandLine::USAGE},
        {{"volinit", "-3", "-B", "2048", "img", "100k"}, CommandLine::BLOCK_COUNT},
    };
    for (const auto& c : cases) {
        // The brackets keep an empty or blank argument visible in a failure message.
        std::string line;
        for (const auto& a : c.args)
            line += "[" + a + "]";
        EXPECT_EQ(parse(c.args).verdict, c.verdict) << line;
    }
}

TEST(CommandLine, FillsTheSettings) {
    // The later -l replaces the first. Numbers may be hexadecimal, so 0xe is 14 and 0x5a0 is 1440,
    // and the inode count stops at the first character that is no digit, so 100abc gives 100.
    auto p = parse({"/sbin/tools/mkthing", "-c", "-l", "first", "-l", "list", "-n", "0xe", "-i",
                    "100abc", "-v", "/dev/x", "0x5a0"});
    ASSERT_EQ(p.verdict, CommandLine::BUILD);
    EXPECT_STREQ(p.v.program_name, "mkthing");
    EXPECT_STREQ(p.v.device_name, "/dev/x");
    EXPECT_STREQ(p.v.bad_list_path, "list");
    EXPECT_TRUE(p.v.check_requested);
    EXPECT_EQ(p.v.layout, &LAYOUT_V2);
    EXPECT_EQ(p.v.name_length, 14);
    EXPECT_EQ(p.v.dir_entry_size(), 16);
    EXPECT_EQ(p.v.magic(), 0x2468);
    EXPECT_EQ(p.v.requested_inodes, 100);
    EXPECT_EQ(p.v.block_count, 1440);

    struct Case {
        std::vector<std::string> args;
        std::int32_t name_length, requested_inodes, block_count;
    };
    // A leading 0 means octal: 016 is 14 and 010 is 8. An inode count without digits gives 0, the
    // same as leaving it out, and values beyond 32 bits are clamped to the nearest limit. The "--"
    // keeps the negative block count from being read as an option.
    const Case cases[] = {
        {{"v", "-n", "016", "img"}, 14, 0, 0},
        {{"v", "-n14", "-n30", "img"}, 30, 0, 0},
        {{"v", "-iabc", "img", "010"}, 30, 0, 8},
        {{"v", "-i", "99999999999", "img", "99999999999"}, 30, INT32_MAX, INT32_MAX},
        {{"v", "-i", "-99999999999", "--", "img", "-99999999999"}, 30, INT32_MIN, INT32_MIN},
        {{"v", "img", "-i", "-100"}, 30, -100, 0},  // options after the operand
    };
    for (const auto& c : cases) {
        auto q = parse(c.args);
        ASSERT_EQ(q.verdict, CommandLine::BUILD) << c.args[1];
        EXPECT_EQ(q.v.name_length, c.name_length) << c.args[1];
        EXPECT_EQ(q.v.requested_inodes, c.requested_inodes) << c.args[1];
        EXPECT_EQ(q.v.block_count, c.block_count) << c.args[1];
    }

    // The magic follows the layout and the name length, whatever their order.
    struct MagicCase {
        std::vector<std::string> args;
        std::uint16_t magic;
        std::int32_t dir_entry_size;
    };
    // An entry is the name plus two bytes: 14 gives 16, 30 gives 32 and 60 gives 64. The MINIX 3
    // magic stays the same for a different block size.
    const MagicCase magics[] = {
        {{"v", "img"}, 0x138F, 32},
        {{"v", "-n", "14", "img"}, 0x137F, 16},
        {{"v", "-v", "img"}, 0x2478, 32},
        {{"v", "-n", "14", "-v", "img"}, 0x2468, 16},
        {{"v", "-v", "-n", "14", "img"}, 0x2468, 16},
        {{"v", "-3", "img"}, 0x4D5A, 64},
        {{"v", "-3", "-B", "0x1000", "img"}, 0x4D5A, 64},
    };
    for (const auto& c : magics) {
        auto q = parse(c.args);
        ASSERT_EQ(q.verdict, CommandLine::BUILD) << c.args[1];
        EXPECT_EQ(q.v.magic(), c.magic) << c.args[1];
        EXPECT_EQ(q.v.dir_entry_size(), c.dir_entry_size) << c.args[1];
    }
}

// The layout each shape of options chooses, in any order.
TEST(CommandLine, ChoosesTheLayoutAndItsNameLength) {
    struct Case {
        std::vector<std::string> args;
        const Layout* layout;
        std::int32_t name_length;
    };
    // Repeating -v or -3 changes nothing, and -B may come before the -3 it depends on. Without -B,
    // MINIX 3 gets 1024-byte blocks.
    const Case cases[] = {
        {{"v", "img"}, &LAYOUT_V1, 30},
        {{"v", "-n", "14", "img"}, &LAYOUT_V1, 14},
        {{"v", "-v", "-v", "img"}, &LAYOUT_V2, 30},
        {{"v", "-3", "img"}, &LAYOUT_V3_1024, 60},
        {{"v", "-3", "-B", "1024", "img"}, &LAYOUT_V3_1024, 60},
        {{"v", "-B", "2048", "-3", "img"}, &LAYOUT_V3_2048, 60},
        {{"v", "-3", "-3", "-B4096", "img"}, &LAYOUT_V3_4096, 60},
        {{"v", "img", "-3", "-B", "4096"}, &LAYOUT_V3_4096, 60},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args)
            line += "[" + a + "]";
        auto q = parse(c.args);
        ASSERT_EQ(q.verdict, CommandLine::BUILD) << line;
        // This compares addresses, so the settings must point at the shared layout objects and not
        // at copies.
        EXPECT_EQ(q.v.layout, c.layout) << line;
        EXPECT_EQ(q.v.name_length, c.name_length) << line;
    }
}

TEST(CommandLine, StreamsAndStatusForEachRoad) {
    st::TempDir dir;
    std::string img = dir.file("fs.img");
    std::string missing = dir.file("missing");
    struct Case {
        std::vector<std::string> args;
        std::string out, err;
        int status;
    };
    // A missing file fails differently by road: without a count it has to be measured first,
    // giving status 1 and no program name, while with a count it fails at opening with status 8.
    // In the last case -B takes the image path as its value, which leaves no device.
    const Case cases[] = {
        {{"-V"}, "volinit from " + PACKAGE + "\n", "", 0},
        {{"--version"}, "volinit from " + PACKAGE + "\n", "", 0},
        {{"-V", img}, "", USAGE, 16},
        {{"--versionx"}, "", USAGE, 16},
        {{}, "", USAGE, 16},
        {{"-q", img}, "", USAGE, 16},
        {{img, "-i"}, "", USAGE, 16},
        {{"-n", "15", img}, "", USAGE, 16},
        {{"-n", "14x", img}, "", USAGE, 16},
        {{"-i", "-5", img}, "", USAGE, 16},
        {{"-v", "-i", "-15", img}, "", USAGE, 16},
        {{img, "100k"}, "strtol error: number of blocks not specified", USAGE, 16},
        {{img, "9"}, "", USAGE, 16},
        {{img, "-5"}, "", USAGE, 16},  // an unknown option to getopt
        {{"--", img, "-5"}, "", USAGE, 16},
        {{missing}, "", missing + ": No such file or directory\n", 1},
        {{missing, "1440"}, "", "volinit: unable to open " + missing + "\n", 8},
        // An empty file measures as 1 byte: no blocks.
        {{img}, "", USAGE, 16},
        // MINIX 3 names are always 60 characters, and only it has a block size.
        {{"-3", "-v", img}, "", USAGE, 16},
        {{"-v", "-3", img}, "", USAGE, 16},
        {{"-3", "-n", "14", img}, "", USAGE, 16},
        {{"-n30", "-3", img}, "", USAGE, 16},
        {{"-B", "1024", img}, "", USAGE, 16},
        {{"-v", "-B", "4096", img}, "", USAGE, 16},
        {{"-3", "-B", "512", img}, "", USAGE, 16},
        {{"-3", "-B", "8192", img}, "", USAGE, 16},
        {{"-3", "-B", "3000", img}, "", USAGE, 16},
        {{"-3", "-B", "", img}, "", USAGE, 16},
        {{"-3", "-B", "1k", img}, "", USAGE, 16},
        {{"-3", "-B", "-1024", img}, "", USAGE, 16},
        {{"-3", "-i", "-1", img}, "", USAGE, 16},
        {{"-3", "-B", img}, "", USAGE, 16},
    };
    for (const auto& c : cases) {
        // A fresh empty image for each case, so the size check at the end of the loop catches a
        // write by that very case.
        st::make_image(img, 0);
        std::string line;
        for (const auto& a : c.args)
            line += " [" + a + "]";
        auto r = run_volinit(c.args);
        EXPECT_TRUE(r.exited) << line;
        EXPECT_EQ(r.status, c.status) << line;
        EXPECT_EQ(r.out, c.out) << line;
        EXPECT_EQ(r.err, c.err) << line;
        EXPECT_EQ(st::read_bytes(img).size(), 0u) << line;
    }
}

TEST(CommandLine, CallsItselfByTheLastComponentOfItsPath) {
    st::TempDir dir;
    st::ProcessOptions o;
    o.program = st::volinit_path();
    // The program to execute and argv[0] are set apart, so the real binary runs under an invented
    // path. Its messages must use what follows the last slash, whether the path is absolute or
    // relative.
    o.argv = {"/usr/local/sbin/mkminix", "-q"};
    auto r = st::run_process(o);
    EXPECT_EQ(r.status, 16);
    EXPECT_EQ(r.err, "mkminix (" + PACKAGE +
                         ")\n"
                         "Usage: mkminix [-c | -l filename] [-nXX] [-iXX] /dev/name [blocks]\n");
    o.argv = {"tools/mkminix", dir.file("none"), "20"};
    r = st::run_process(o);
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.err, "mkminix: unable to open " + dir.file("none") + "\n");
    o.argv = {"tools/mkminix", "--version"};
    r = st::run_process(o);
    EXPECT_EQ(r.out, "mkminix from " + PACKAGE + "\n");
}

}  // namespace
