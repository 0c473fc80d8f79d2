// SPDX-License-Identifier: GPL-2.0-or-later
// volinit's command line, its messages and statuses, the mount table check on
// files and the owner of the root directory, run as a real process.
#include <sys/stat.h>
#include <unistd.h>

#include "build_paths.h"
#include "core_support.h"
#include "devices.h"
#include "emulation.h"
#include "files.h"
#include "process.h"

using namespace core_tests;

namespace {

// Runs the built volinit as a child process and compares exact output, exit status and the
// resulting image. A table of command lines covers usage errors (16), failures to open or build
// (8) and a file that cannot be measured (1); the image is made empty again before each run and
// must still be empty after it. The mount checks feed volinit a mount table of their own through
// the emulation layer, and the last test switches user and group to see what the root inode
// records.
TEST(CommandLine, StreamsAndStatusForEachRoad) {
    st::TempDir dir;
    std::string img = dir.file("fs.img");
    std::string missing = dir.file("missing");
    struct Case {
        std::vector<std::string> args;
        std::string out, err;
        int status;
    };
    const Case cases[] = {
        {{"-V"}, "volinit from sysforge-2.12\n", "", 0},
        {{"--version"}, "volinit from sysforge-2.12\n", "", 0},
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
    };
    for (const auto& c : cases) {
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

// The program started and argv[0] are set apart here, so the same binary can be run under other
// names. The name shows up in the usage text, the error prefix and the version line, in each case
// without its directories.
TEST(CommandLine, CallsItselfByTheLastComponentOfItsPath) {
    st::TempDir dir;
    st::ProcessOptions o;
    o.program = st::volinit_path();
    o.argv = {"/usr/local/sbin/mkminix", "-q"};
    auto r = st::run_process(o);
    EXPECT_EQ(r.status, 16);
    EXPECT_EQ(r.err,
              "mkminix (sysforge-2.12)\n"
              "Usage: mkminix [-c | -l filename] [-nXX] [-iXX] /dev/name [blocks]\n");
    // With a block count given, the missing file is not measured first, so the failure comes from
    // the open and carries the program's name.
    o.argv = {"tools/mkminix", dir.file("none"), "20"};
    r = st::run_process(o);
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.err, "mkminix: unable to open " + dir.file("none") + "\n");
    o.argv = {"tools/mkminix", "--version"};
    r = st::run_process(o);
    EXPECT_EQ(r.out, "mkminix from sysforge-2.12\n");
}

// The mount table through the emulation layer, so a file can appear mounted
// under any name without root.
TEST(MountCheck, RefusesAFileTheTableNamesByAnyPath) {
    st::TempDir dir;
    std::string img = dir.file("fs.img");
    std::string other = dir.file("other.img");
    // A symbolic link may be made before its target exists, but the hard link below needs the
    // image to be there already.
    ASSERT_EQ(::symlink(img.c_str(), dir.file("link").c_str()), 0);
    st::make_pattern_image(img, 100 * 1024);
    ASSERT_EQ(::link(img.c_str(), dir.file("hard.img").c_str()), 0);
    st::make_image(other, 100 * 1024);
    // The image stands on the second line, so a check that read just the first entry would miss
    // it.
    st::write_file(dir.file("mtab"), "proc /proc proc rw 0 0\n" + img + " /mnt ext2 rw 0 0\n");
    st::Emulation emu(dir.path());
    emu.add_line("mtab " + dir.file("mtab"));
    auto before = st::read_bytes(img);

    struct Case {
        std::string target, cwd;
    };
    // The relative names are meaningful only with the working directory set to the image's folder.
    // The hard link has a path of its own that resolves to nothing else, so it can be matched only
    // by the identity of the file, not by comparing names.
    const Case refused[] = {
        {img, ""},
        {dir.file("link"), ""},
        {"fs.img", dir.path()},
        {"./link", dir.path()},
        {dir.file("hard.img"), ""},
    };
    for (const auto& c : refused) {
        auto r = run_volinit({c.target}, emu.env(), c.cwd);
        EXPECT_EQ(r.status, 8) << c.target;
        EXPECT_EQ(r.out, "") << c.target;
        EXPECT_EQ(r.err,
                  "volinit: " + c.target + " is mounted; will not make a filesystem here!\n");
    }
    EXPECT_EQ(st::read_bytes(img), before);

    // A file the same table does not name must still be built, which shows that the refusals above
    // come from the match and not from the table being there.
    auto r = run_volinit({other}, emu.env());
    EXPECT_EQ(r.status, 0) << st::describe(r);
    expect_consistent(st::read_minix_image(other));
}

// An unreadable mount table must not stop the build. The log line proves that volinit did try to
// open the table, so the success is not due to a check that was never reached.
TEST(MountCheck, NoTableNoCheck) {
    st::TempDir dir;
    std::string img = dir.file("fs.img");
    st::make_image(img, 1440 * 1024);
    st::Emulation emu(dir.path());
    emu.add_line("mtab none");
    auto r = run_volinit({img}, emu.env());
    EXPECT_EQ(r.status, 0) << st::describe(r);
    EXPECT_EQ(r.out, summary(480, 1440, 19, false));
    EXPECT_NE(emu.log().find("setmntent /etc/mtab -> none"), std::string::npos) << emu.log();
    expect_consistent(st::read_minix_image(img));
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
    // Version 1 keeps the low 8 bits of the group: 1000 - 3 * 256 = 232. Version 2 keeps 16, so
    // 70000 becomes 4464. The user is cut to 16 bits in both, and the group is forced to 0 when
    // the stored user is 0, which is why 65536 with group 100 gives 0 and 0, while 65543 gives 7
    // and keeps its 100.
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
        // The child runs as another user, so it needs search permission on the folder and, through
        // mode 0666 below, write permission on an image that root owns.
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        std::string img = dir.file("fs.img");
        st::make_image(img, 1440 * 1024);
        ASSERT_EQ(::chmod(img.c_str(), 0666), 0);
        // The user the child becomes may not reach the build tree (a home of
        // mode 0700): it runs a copy in the folder it can reach.
        std::string program = dir.file("volinit");
        st::write_file(program, st::read_file(st::volinit_path()));
        ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
        st::ProcessOptions o;
        o.program = program;
        o.argv = {"volinit", img};
        // The option goes in right after argv[0], ahead of the image.
        if (c.version2)
            o.argv.insert(o.argv.begin() + 1, "-v");
        o.uid = c.uid;
        o.gid = c.gid;
        auto r = st::run_process(o);
        ASSERT_EQ(r.status, 0) << st::describe(r);
        auto fs = st::read_minix_image(img);
        expect_consistent(fs);
        // Inode 1 is the root directory of a Minix filesystem.
        EXPECT_EQ(fs.inode(1).uid, c.want_uid);
        EXPECT_EQ(fs.inode(1).gid, c.want_gid);
    }
}

}  // namespace
