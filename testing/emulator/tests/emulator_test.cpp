// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <sstream>

#include "emulation.h"
#include "files.h"
#include "process.h"

namespace st = sysforge::testing;

namespace {

// Runs the probe program as a child under an emulation's environment and compares the text it
// prints with what the configured devices should answer. A test makes a temporary directory, puts
// backing files in it and adds devices or raw lines to an st::Emulation before it calls probe(),
// whose words the child carries out in order. After the run some tests also read emu.log(), which
// shows the calls a model saw, or the backing file, which shows what a write left.
st::ProcessResult probe(const st::Emulation& emu, const std::vector<std::string>& args) {
    return st::run(PROBE_PATH, args, emu.env());
}

TEST(BlockModel, PresentsAnImageAsABlockDeviceWithItsNumberAndSize) {
    st::TempDir dir;
    st::make_image(dir.file("disk.img"), 3 * 1024 * 1024);
    st::Emulation emu(dir.path());
    emu.add_device("/dev/hda", "block", {{"image", dir.file("disk.img")}, {"rdev", "3:0"}});
    auto r = probe(emu, {"open", "/dev/hda", "rw", "fstat", "size", "size64", "close"});
    ASSERT_TRUE(r.exited && r.status == 0) << st::describe(r);
    // The image is 3 * 1024 * 1024 = 3145728 bytes. BLKGETSIZE counts 512-byte sectors, so it
    // gives 3145728 / 512 = 6144, while BLKGETSIZE64 gives the bytes themselves.
    EXPECT_EQ(r.out, "open ok\nfstat block 3:0\nsize ok 6144\nsize64 ok 3145728\nclose ok\n");
    auto log = emu.log();
    EXPECT_NE(log.find("open /dev/hda rw"), std::string::npos) << log;
    EXPECT_NE(log.find("ioctl /dev/hda BLKGETSIZE64"), std::string::npos) << log;
    EXPECT_NE(log.find("close /dev/hda"), std::string::npos) << log;
}

TEST(BlockModel, LeavesOtherPathsAlone) {
    st::TempDir dir;
    st::make_image(dir.file("plain.img"), 4096);
    st::Emulation emu(dir.path());
    emu.add_device("/dev/hdb", "block", {{"image", dir.file("plain.img")}});
    auto r = probe(emu, {"open", dir.file("plain.img"), "rw", "fstat", "size"});
    // Under its own path the image is still a regular file: its device number is 0:0, and
    // BLKGETSIZE fails with ENOTTY, after which the probe prints its untouched count of 0.
    EXPECT_EQ(r.out, "open ok\nfstat other 0:0\nsize Inappropriate ioctl for device 0\n");
}

TEST(BlockModel, RefusesSeeksPastTheEndAndClipsIo) {
    st::TempDir dir;
    st::make_image(dir.file("disk.img"), 8192);
    st::Emulation emu(dir.path());
    emu.add_device("/dev/sdz", "block", {{"image", dir.file("disk.img")}});
    // With 8192 bytes, a seek to the end is allowed and one byte further is EINVAL. From 7168 only
    // 1024 bytes remain, so both transfers of 4096 are cut to 1024. The second seek to 7168 is
    // needed because the read moved the offset to the end.
    auto r = probe(emu, {"open", "/dev/sdz", "rw", "seek", "8192", "seek", "8193", "seek", "7168",
                         "read", "4096", "seek", "7168", "write", "4096"});
    EXPECT_EQ(r.out,
              "open ok\nseek 8192\nseek Invalid argument\nseek 7168\nread 1024\nseek 7168\n"
              "write 1024\n");
    // A write past the end of a regular file would have made it longer, so the size shows that the
    // clipping held for the backing file too.
    EXPECT_EQ(st::read_bytes(dir.file("disk.img")).size(), 8192u);
}

TEST(BlockModel, InjectsReadFaultsFsyncErrorsAndBusyDevices) {
    st::TempDir dir;
    st::make_image(dir.file("disk.img"), 64 * 1024);
    st::Emulation emu(dir.path());
    // Blocks here are 1024 bytes. A read of 16384 from 0 stops before block 5 and gives 5 * 1024 =
    // 5120; the next read starts on block 5 and fails. From 6144, which is block 6, blocks 6 to 8
    // give 3072 before block 9 stops the read.
    emu.add_device("/dev/sdy", "block",
                   {{"image", dir.file("disk.img")},
                    {"bad_blocks", "5,9-10"},
                    {"fsync_errno", "EIO"},
                    {"busy", "1"}});
    // With bad_read=fail a read that touches block 5 fails whole instead of coming back short, and
    // size_ioctls=no makes BLKGETSIZE answer ENOTTY.
    emu.add_device("/dev/sdx", "block",
                   {{"image", dir.file("disk.img")},
                    {"bad_blocks", "5"},
                    {"bad_read", "fail"},
                    {"size_ioctls", "no"}});
    auto r = probe(
        emu, {"open",     "/dev/sdy", "excl", "open", "/dev/sdy", "rw",    "seek",  "0",     "read",
              "16384",    "read",     "1024", "seek", "6144",     "read",  "16384", "fsync", "open",
              "/dev/sdx", "rw",       "seek", "0",    "read",     "16384", "size"});
    EXPECT_EQ(r.out,
              "open Device or resource busy\nopen ok\nseek 0\nread 5120\nread Input/output error\n"
              "seek 6144\nread 3072\nfsync Input/output error\nopen ok\nseek 0\n"
              "read Input/output error\nsize Inappropriate ioctl for device 0\n");
}

TEST(BlockModel, InjectsAWriteFaultAtTheNthWrite) {
    st::TempDir dir;
    st::make_image(dir.file("disk.img"), 8192, 0xAA);
    struct Case {
        std::map<std::string, std::string> fault;
        std::string second_write;
        std::uint8_t at_2048;  // what the failed write left at its offset
    };
    // The fault hits the second write. It gives EIO unless write_errno names another error, and
    // with write_short=1 the write stores half the request, 512 of 1024 bytes.
    const Case cases[] = {
        {{{"write_fail", "2"}}, "write Input/output error\n", 0xAA},
        {{{"write_fail", "2"}, {"write_errno", "ENOSPC"}}, "write No space left on device\n", 0xAA},
        {{{"write_fail", "2"}, {"write_short", "1"}}, "write 512\n", 'W'},
    };
    for (const auto& c : cases) {
        st::make_image(dir.file("disk.img"), 8192, 0xAA);
        st::Emulation emu(dir.path());
        auto params = c.fault;
        params["image"] = dir.file("disk.img");
        emu.add_device("/dev/sdw", "block", params);
        auto r = probe(emu, {"open", "/dev/sdw", "rw", "write", "1024", "write", "1024"});
        EXPECT_EQ(r.out, "open ok\nwrite 1024\n" + c.second_write);
        auto bytes = st::read_bytes(dir.file("disk.img"));
        ASSERT_EQ(bytes.size(), 8192u);
        EXPECT_EQ(bytes[0], 'W');
        // The first write covers bytes 0 to 1023, so the second begins at 1024: 'W' there means
        // part of it was stored, 0xAA means none was.
        EXPECT_EQ(bytes[1024], c.at_2048);
        EXPECT_EQ(bytes[1024 + 512], 0xAA);  // half of the short write, or nothing
    }
}

TEST(Emulation, ChangesTheKernelReleaseAndTheMountTable) {
    st::TempDir dir;
    st::write_file(dir.file("mtab"), "/dev/a /x ext2 rw 0 0\n/dev/b /y ext2 rw 0 0\n");
    st::Emulation emu(dir.path());
    emu.add_line("uname release=2.4.20");
    emu.add_line("mtab " + dir.file("mtab"));
    EXPECT_EQ(probe(emu, {"uname", "mtab"}).out, "uname 2.4.20\nmtab 2 entries\n");

    st::Emulation none(dir.path());
    none.add_line("mtab none");
    EXPECT_EQ(probe(none, {"mtab"}).out, "mtab No such file or directory\n");
}

TEST(Emulation, ABadConfigurationEndsTheProgramLoudly) {
    st::TempDir dir;
    st::Emulation emu(dir.path());
    emu.add_line("device /dev/q kind=teapot");
    // uname touches no device, so the failure comes from reading the configuration and not from
    // using /dev/q.
    auto r = probe(emu, {"uname"});
    EXPECT_FALSE(r.exited && r.status == 0);
    EXPECT_NE(r.err.find("unknown device kind 'teapot'"), std::string::npos) << r.err;
}

// stat() and lstat() of a played node answer as the kernel would for the node,
// under every name libc has, with the identity an open descriptor shows; and
// the path need not exist. A node whose opens fail still exists.
TEST(Emulation, StatOfAPlayedNodeShowsTheNode) {
    struct Case {
        const char* kind;
        std::map<std::string, std::string> params;
        const char* node;      // the kind and number every name must give
        const char* identity;  // what the probe's open and fstat make of it
    };
    const Case cases[] = {
        {"block", {{"rdev", "8:16"}}, "block:8:16", "same"},
        {"serial", {{"rdev", "4:65"}}, "char:4:65", "same"},
        {"serial", {{"rdev", "188:0"}, {"driver", "ftdi_sio"}}, "char:188:0", "same"},
        {"drive", {{"rdev", "11:1"}}, "block:11:1", "same"},
        {"serial", {{"rdev", "4:66"}, {"open_errno", "EACCES"}}, "char:4:66", "Permission denied"},
    };
    for (const auto& c : cases) {
        st::TempDir dir;
        std::map<std::string, std::string> params = c.params;
        // The block rows name their backing file with image, the other rows with state. c.kind is
        // a plain pointer, so one side must be a std::string for == to compare text and not
        // addresses.
        params[c.kind == std::string("block") ? "image" : "state"] = dir.file("backing");
        st::write_file(dir.file("backing"), "");
        st::Emulation emu(dir.path());
        const std::string node = dir.file("node");  // no file of that name exists
        emu.add_device(node, c.kind, params);
        auto r = probe(emu, {"stat", node});
        ASSERT_TRUE(r.exited && r.status == 0) << st::describe(r);
        std::istringstream lines(r.out);
        std::string answers, identity;
        std::getline(lines, answers);
        std::getline(lines, identity);
        std::istringstream words(answers.substr(answers.find(' ') + 1));
        // Checks what follows the = in each word. An error text fails as well: in a word without
        // =, find returns npos, npos + 1 wraps to 0, and the whole word is compared.
        for (std::string word; words >> word;)
            EXPECT_EQ(word.substr(word.find('=') + 1), c.node) << c.kind << " " << word;
        // The row with open_errno=EACCES gives the right node above and meets its error only here,
        // where the probe opens the path.
        EXPECT_EQ(identity, std::string("identity ") + c.identity) << c.kind;
        EXPECT_NE(emu.log().find("stat " + node), std::string::npos) << emu.log();
        EXPECT_NE(emu.log().find("lstat " + node), std::string::npos) << emu.log();
    }
    // A path the configuration does not name is the real one; a symbolic link
    // to a played node leads stat() to the node, and lstat() sees the link.
    st::TempDir dir;
    st::write_file(dir.file("plain"), "x");
    st::Emulation emu(dir.path());
    emu.add_device(dir.file("node"), "serial", {{"state", dir.file("plain")}, {"rdev", "4:67"}});
    // The target is relative to the link's own directory, so it names the played node. Nothing of
    // that name is on disk, which symlink() does not mind.
    ASSERT_EQ(::symlink("node", dir.file("by-id").c_str()), 0);
    auto r = probe(
        emu, {"stat", dir.file("plain"), "stat", dir.file("missing"), "stat", dir.file("by-id")});
    EXPECT_NE(r.out.find("stat stat64=file:0:0 lstat64=file:0:0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("stat stat64=No such file or directory"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("stat stat64=char:4:67 lstat64=other:0:0 fstatat64=char:4:67"),
              std::string::npos)
        << r.out;
}

// Every number, range and errno of a configuration is read whole and strictly:
// a slip in a test's configuration stops the run instead of meaning something else.
TEST(Emulation, RefusesJunkInNumbersRangesAndErrnoNames) {
    struct Case {
        const char* kind;
        std::map<std::string, std::string> params;
        const char* error;
        std::vector<std::string> calls = {"uname"};  // enough to reach the setting
    };
    // The values cover a missing half, a reversed range (5-3), a lone minus, trailing letters (4x,
    // 10ms) and unknown errno names. The open_errno row replaces the default uname with an open,
    // which is what brings that setting into use.
    const Case cases[] = {
        {"block", {{"rdev", "7:"}}, "/dev/q: rdev=MAJ:MIN, not 7:"},
        {"block", {{"rdev", "x:1"}}, "/dev/q: rdev=MAJ:MIN, not x:1"},
        {"block", {{"bad_blocks", "5-3"}}, "/dev/q: bad bad_blocks 5-3"},
        {"block", {{"bad_blocks", "-4"}}, "/dev/q: bad bad_blocks -4"},
        {"block", {{"hang_blocks", "4x"}}, "/dev/q: bad hang_blocks 4x"},
        {"block", {{"read_delay_ms", "10ms"}}, "/dev/q: read_delay_ms=10ms is not a number"},
        {"serial",
         {{"open_errno", "EWHAT"}},
         "/dev/q: open_errno=EWHAT is not an errno name or number",
         {"open", "/dev/q", "r"}},
        {"drive", {{"profiles", "0x1a,-1"}}, "/dev/q: '-1' is not a number"},
        {"drive", {{"fail", "46:errno=E"}}, "/dev/q: 'E' is not an errno name or number"},
        {"serial",
         {{"fail", "TIOCGSERIAL:EWHAT"}},
         "/dev/q: 'EWHAT' is not an errno name or number"},
    };
    for (const auto& c : cases) {
        st::TempDir dir;
        std::map<std::string, std::string> params = c.params;
        params[c.kind == std::string("serial") ? "state" : "image"] = dir.file("backing");
        st::write_file(dir.file("backing"), "");
        st::Emulation emu(dir.path());
        emu.add_device("/dev/q", c.kind, params);
        SCOPED_TRACE(c.error);
        auto r = probe(emu, c.calls);
        EXPECT_FALSE(r.exited && r.status == 0);
        // The whole of stderr is compared, so a second message or any other output fails the test
        // as well.
        EXPECT_EQ(r.err, std::string("sysforge emulation: ") + c.error + "\n");
    }
}

}  // namespace
