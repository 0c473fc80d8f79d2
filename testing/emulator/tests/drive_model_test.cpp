// SPDX-License-Identifier: GPL-2.0-or-later
// The DVD drive model, driven through the probe with request records filled
// from the kernel headers; expected bytes come from the MMC command formats.
#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "emulation.h"
#include "files.h"
#include "process.h"

namespace st = sysforge::testing;

namespace {

using Params = std::map<std::string, std::string>;

// One drive with its own directory and emulation. Every probe call is a new process, but the state
// file stays in dir, so settings made in one call are seen by the next on the same Drive. dir must
// be declared before emu, whose initializer uses its path.
struct Drive {
    st::TempDir dir;
    st::Emulation emu{dir.path()};

    explicit Drive(Params params = {}) {
        // params is a copy, so the caller's map is untouched; a state path given by the caller
        // would be overwritten.
        params["state"] = dir.file("state");
        emu.add_device("/dev/dvd", "drive", params);
    }
    st::ProcessResult probe(std::vector<std::string> ops) {
        // Each run starts with a read-only open, hence the leading "open ok" in expected output
        // and the open line that comes first in the log.
        ops.insert(ops.begin(), {"open", "/dev/dvd", "r"});
        return st::run(PROBE_PATH, ops, emu.env());
    }
};

// MODE SENSE(10): byte 2 selects page 30h, and bytes 7 and 8 hold the allocation length, here 10.
const char* const MODE_SENSE_30 = "5a003000000000000a00";
// GET CONFIGURATION for one feature, number 0, with an allocation length of 8, just enough for the
// header.
const char* const CONFIG_HEADER = "46020000000000000800";
// Eighteen zero bytes, as the probe prints them when the command left no sense data.
const char* const NO_SENSE = "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
// Fixed-format sense: key 5 in byte 2 and code 24h in byte 12, an illegal request with an invalid
// field in the command block.
const char* const SENSE_24 = "70 00 05 00 00 00 00 0a 00 00 00 00 24 00 00 00 00 00";

TEST(DriveModel, AnswersModeSensePage30hAndRefusesItWhenNotRicoh) {
    Drive ricoh;
    // The buffer has 12 bytes but the command allows 10, so resid is 2 and the last two bytes keep
    // the ee fill. The length 0eh counts what follows its own two bytes: 6 more of header, 2 of
    // page header and 6 of page, although the page body is cut off here.
    auto r = ricoh.probe({"sgio", MODE_SENSE_30, "read", "12"});
    EXPECT_EQ(r.out,
              "open ok\nsgio info=0 status=0 masked=0 host=0 driver=0 sb_len_wr=0 resid=2\n"
              "sense \ndata 00 0e 00 00 00 00 00 00 30 06 ee ee\n");

    // b0h is page 30h with the top bit set, which marks the page as saveable.
    Drive saveable(Params{{"page_byte", "0xb0"}});
    EXPECT_NE(saveable.probe({"sgio", MODE_SENSE_30, "read", "10"})
                  .out.find("data 00 0e 00 00 00 00 00 00 b0 06\n"),
              std::string::npos);

    Drive other(Params{{"ricoh", "no"}});
    r = other.probe({"sgio", MODE_SENSE_30, "read", "10"});
    // A refusal is check condition: status 2, shown shifted right by one as masked 1. Driver 8
    // says that sense is present, and since no data moved, resid equals the full 10.
    EXPECT_EQ(r.out,
              std::string("open ok\nsgio info=1 status=2 masked=1 host=0 driver=8 sb_len_wr=18 "
                          "resid=10\nsense ") +
                  SENSE_24 + "\ndata ee ee ee ee ee ee ee ee ee ee\n");
}

TEST(DriveModel, GetConfigurationGivesHeaderProfileListAndAnyDataLength) {
    Drive drive(Params{{"profiles", "0x1b,0x1a"}, {"profile", "0x1b"}});
    auto r = drive.probe(
        {"sgio", CONFIG_HEADER, "read", "8", "sgio", "46020000000000001400", "read", "20"});
    // The length field excludes its own 4 bytes: 8 of header, 4 of feature descriptor and two
    // 4-byte profiles make 20, so it reads 10h. It gives the full size even when only the header
    // is fetched.
    EXPECT_EQ(r.out,
              "open ok\nsgio info=0 status=0 masked=0 host=0 driver=0 sb_len_wr=0 resid=0\n"
              "sense \ndata 00 00 00 10 00 00 00 1b\n"
              "sgio info=0 status=0 masked=0 host=0 driver=0 sb_len_wr=0 resid=0\n"
              "sense \ndata 00 00 00 10 00 00 00 1b 00 00 03 08 00 1b 01 00 00 1a 00 00\n");

    // A drive that claims more than it lists pads with zeros; the transfer stops
    // at the allocation length and at the caller's buffer, whichever is less.
    Drive liar(Params{{"profiles", "0x1a"}, {"data_length", "300"}, {"additional_length", "0xff"}});
    // The first request allows 8 bytes into a buffer of 16 and leaves resid 8; the second allows
    // 16 into a buffer of 12 and fills it. The claimed 300 appears as 01 2c, and the claimed
    // additional length is the final ff.
    r = liar.probe({"sgio", "46020000000000000800", "read", "16", "packet", "46020000000000001000",
                    "read", "12"});
    EXPECT_EQ(r.out,
              "open ok\nsgio info=0 status=0 masked=0 host=0 driver=0 sb_len_wr=0 resid=8\n"
              "sense \ndata 00 00 01 2c 00 00 00 1a ee ee ee ee ee ee ee ee\n"
              "packet ok buflen=0 stat=0\n"
              "sense 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
              "data 00 00 01 2c 00 00 00 1a 00 00 03 ff\n");
}

TEST(DriveModel, VendorSetChangesTheSettingsAndTheyOutliveTheRun) {
    Drive drive;
    // f9 06 sets the medium's field and f9 14 the DVD+R setting, each with the value in byte 2 and
    // without a data phase.
    auto r = drive.probe({"packet", "f90692ff", "none", "0", "packet", "f91401ff", "none", "0"});
    EXPECT_EQ(r.out, "open ok\npacket ok buflen=0 stat=0\nsense " + std::string(NO_SENSE) +
                         "\ndata \npacket ok buflen=0 stat=0\nsense " + NO_SENSE + "\ndata \n");
    // The next run sees the medium's new field and the unit's DVD+R setting.
    r = drive.probe({"sgio", "ad000000000000000014000000", "read", "8", "sgio",
                     "fa100000000000000600", "read", "6", "sgio", "fa000000000000000600", "read",
                     "6"});
    // 0802h is 2050: 2048 bytes of structure plus the 2 header bytes after the length. The
    // medium's book type is the fifth byte.
    EXPECT_NE(r.out.find("data 08 02 00 00 92 02 01 00\n"), std::string::npos) << r.out;
    // The second command byte picks the setting: fa 10 returns the DVD+R value 01, and fa 00 below
    // returns the DVD+RW value 92. The value sits in byte 4 of both replies.
    EXPECT_NE(r.out.find("data 00 04 10 00 01 00\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("data 00 04 00 00 92 00\n"), std::string::npos) << r.out;
    EXPECT_EQ(st::read_file(drive.dir.file("state")),
              "medium_book_type=0x92\nunit_dvd_plus_rw=0x92\nunit_dvd_plus_r=0x01\n");

    // A drive without DVD+R knows only the basic forms and has no DVD+R setting.
    Drive basic(Params{{"profiles", "0x1a,0x10"}});
    // The first and last commands need DVD+R and are refused with SENSE_24; the basic f9 01 form
    // between them succeeds. The refused read leaves buflen at the 6 asked for.
    r = basic.probe({"packet", "f90692ff", "none", "0", "packet", "f9010100", "none", "0", "packet",
                     "fa100000000000000600", "read", "6"});
    EXPECT_EQ(r.out, std::string("open ok\npacket Input/output error buflen=0 stat=0\nsense ") +
                         SENSE_24 +
                         "\ndata \npacket ok buflen=0 stat=0\nsense 00 00 00 00 00 00 00 00 00 "
                         "00 00 00 00 00 00 00 00 00\ndata \npacket Input/output error buflen=6 "
                         "stat=0\nsense " +
                         SENSE_24 + "\ndata ee ee ee ee ee ee\n");
    // Only the DVD+RW line was set by a command. The other two hold the defaults, since saving
    // writes all three settings.
    EXPECT_EQ(st::read_file(basic.dir.file("state")),
              "medium_book_type=0x92\nunit_dvd_plus_rw=0x01\nunit_dvd_plus_r=0xa1\n");
}

TEST(DriveModel, ReadDvdStructureNeedsAMedium) {
    // Profile 0 means no current profile, which the drive answers with key 2, not ready, and code
    // 3ah, medium not present.
    Drive none(Params{{"profile", "0"}});
    auto r = none.probe({"sgio", "ad000000000000000014000000", "read", "20"});
    EXPECT_NE(r.out.find("sense 70 00 02 00 00 00 00 0a 00 00 00 00 3a 00 00 00 00 00\n"),
              std::string::npos)
        << r.out;
}

TEST(DriveModel, FailsChosenCommandsAsTheKernelReportsThem) {
    // A fail key is matched against the start of the command block, so fa10 and fa00 can fail
    // differently while ad needs only its opcode. The form 3/11/05 gives sense key, code and
    // qualifier, which land in bytes 2, 12 and 13.
    Drive drive(
        Params{{"fail", "fa10:host,fa00:nosense,ad:errno=EPERM,46:3/11/05"}, {"limit", "5a:3"}});
    auto r = drive.probe({"sgio",   "fa100000000000000600",
                          "read",   "6",
                          "sgio",   "fa000000000000000600",
                          "read",   "6",
                          "sgio",   "ad000000000000000014000000",
                          "read",   "20",
                          "packet", "46020000000000000800",
                          "read",   "8",
                          "packet", "fa10",
                          "read",   "6",
                          "sgio",   MODE_SENSE_30,
                          "read",   "10"});
    // The host fault shows as host=7 through SG_IO, but as EIO with zeroed sense through the
    // packet call. The nosense case still reports 18 sense bytes, all zero. An errno ends the
    // ioctl itself, so no header fields follow. The limited mode sense succeeds with 3 of 10
    // bytes, giving resid 7.
    EXPECT_EQ(r.out,
              "open ok\n"
              "sgio info=1 status=0 masked=0 host=7 driver=0 sb_len_wr=0 resid=6\nsense \n"
              "data ee ee ee ee ee ee\n"
              "sgio info=1 status=2 masked=1 host=0 driver=8 sb_len_wr=18 resid=6\n"
              "sense 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
              "data ee ee ee ee ee ee\n"
              "sgio Operation not permitted\n"
              "packet Input/output error buflen=8 stat=0\n"
              "sense 70 00 03 00 00 00 00 0a 00 00 00 00 11 05 00 00 00 00\n"
              "data ee ee ee ee ee ee ee ee\n"
              "packet Input/output error buflen=6 stat=0\n"
              "sense 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
              "data ee ee ee ee ee ee\n"
              "sgio info=0 status=0 masked=0 host=0 driver=0 sb_len_wr=0 resid=7\nsense \n"
              "data 00 0e 00 ee ee ee ee ee ee ee\n");
}

TEST(DriveModel, AnswersWithTheHostDriverOrScsiStatusItIsGiven) {
    // SG_IO reports each in its own field; the CD-ROM driver fails all of them
    // with EIO and, the command having failed, copies neither stat nor buflen back.
    const struct {
        const char* what;
        const char* sg_io;
    } cases[] = {
        {"host=0x03", "sgio info=1 status=0 masked=0 host=3 driver=0 sb_len_wr=0 resid=6"},
        {"driver=0x06", "sgio info=1 status=0 masked=0 host=0 driver=6 sb_len_wr=0 resid=6"},
        {"status=0x08", "sgio info=1 status=8 masked=4 host=0 driver=0 sb_len_wr=0 resid=6"},
        {"errno=EPERM", "sgio Operation not permitted"},
    };
    // A new Drive for each case keeps a fault from carrying over. The key fa matches on the opcode
    // alone, and both interfaces get the same command so their reports can be compared.
    for (const auto& c : cases) {
        Drive drive(Params{{"fail", std::string("fa:") + c.what}});
        auto r = drive.probe({"sgio", "fa000000000000000600", "read", "6", "packet",
                              "fa000000000000000600", "read", "6"});
        // rfind with position 0 tests for a prefix. A given errno passes through unchanged, while
        // host, driver and status faults become EIO.
        std::string packet = std::string(c.what).rfind("errno", 0) == 0
                                 ? "packet Operation not permitted buflen=6 stat=0\n"
                                 : "packet Input/output error buflen=6 stat=0\n";
        // Index 5 is the first character after "sgio ": the i of info when a header came back, or
        // the start of an error text. After an error the probe prints no sense or data lines for
        // SG_IO.
        EXPECT_EQ(r.out, std::string("open ok\n") + c.sg_io +
                             (c.sg_io[5] == 'i' ? "\nsense \ndata ee ee ee ee ee ee\n" : "\n") +
                             packet + "sense " + NO_SENSE + "\ndata ee ee ee ee ee ee\n")
            << c.what;
    }
}

TEST(DriveModel, ShortRepliesShowInResidAndInTheResidualBuflen) {
    // Each command the drive answers, cut to fewer bytes than asked: SG_IO
    // reports the missing count in resid, CDROM_SEND_PACKET writes it back
    // into buflen, and only the bytes sent reach the buffer.
    const struct {
        const char* cdb;
        const char* limit;
        unsigned asked;
        // A cut reply keeps the length it would have had whole: 46 cut to 4 bytes still says 14h.
        // A limit of 0 is a success that delivers nothing, not a failure.
        const char* data;
    } cases[] = {
        {MODE_SENSE_30, "5a:8", 10, "00 0e 00 00 00 00 00 00 ee ee"},
        {CONFIG_HEADER, "46:4", 8, "00 00 00 14 ee ee ee ee"},
        {"ad000000000000000014000000", "ad:4", 20,
         "08 02 00 00 ee ee ee ee ee ee ee ee ee ee ee ee ee ee ee ee"},
        {"fa000000000000000600", "fa:4", 6, "00 04 00 00 ee ee"},
        {"fa100000000000000600", "fa:0", 6, "ee ee ee ee ee ee"},
    };
    for (const auto& c : cases) {
        Drive drive(Params{{"limit", c.limit}});
        std::string asked = std::to_string(c.asked);
        auto r = drive.probe({"sgio", c.cdb, "read", asked, "packet", c.cdb, "read", asked});
        // Every limit is two opcode digits, a colon and the count, so the number starts at index
        // 3. For "5a:8" with 10 asked, sent is 8 and missing is 2.
        unsigned sent = static_cast<unsigned>(std::stoul(std::string(c.limit).substr(3)));
        std::string missing = std::to_string(c.asked - sent);
        EXPECT_EQ(r.out,
                  "open ok\nsgio info=0 status=0 masked=0 host=0 driver=0 sb_len_wr=0 resid=" +
                      missing + "\nsense \ndata " + c.data + "\npacket ok buflen=" + missing +
                      " stat=0\nsense " + NO_SENSE + "\ndata " + c.data + "\n")
            << c.cdb;
    }
}

TEST(DriveModel, AnUnprivilegedCallerMaySendOnlyTheReadingCommands) {
    Drive drive(Params{{"privileged", "no"}});
    // One refused command goes through each interface, so the check is seen to cover both. The
    // refused packet keeps its buflen of 6, and the configuration request still gets its answer.
    auto r = drive.probe({"sgio", "f9010100000000000000", "none", "0", "packet",
                          "fa000000000000000600", "read", "6", "sgio", CONFIG_HEADER, "read", "8"});
    EXPECT_EQ(r.out,
              "open ok\nsgio Operation not permitted\n"
              "packet Operation not permitted buflen=6 stat=0\nsense " +
                  std::string(NO_SENSE) +
                  "\ndata ee ee ee ee ee ee\n"
                  "sgio info=0 status=0 masked=0 host=0 driver=0 sb_len_wr=0 resid=0\n"
                  "sense \ndata 00 00 00 14 00 00 00 1a\n");
    auto lines = drive.emu.log_lines();
    // One open line and three command lines; the count is asserted first because the indexing
    // below relies on it.
    ASSERT_EQ(lines.size(), 4u) << drive.emu.log();
    // "-> EPERM" is 8 characters, so this compares just the outcome at the end of the line.
    EXPECT_EQ(lines[1].substr(lines[1].size() - 8), "-> EPERM");
    EXPECT_EQ(lines[2].substr(lines[2].size() - 8), "-> EPERM");
    // Refused before the drive saw it: nothing was set.
    EXPECT_FALSE(std::ifstream(drive.dir.file("state")).good());
}

TEST(DriveModel, LogsAnyReadOrWriteOfTheNode) {
    Drive drive;
    // The node was opened read-only, so the write fails with EBADF; the read reports end of file.
    // Both are logged with the size requested, not the size moved.
    auto r = drive.probe({"write", "7", "read", "5"});
    EXPECT_EQ(r.out, "open ok\nwrite Bad file descriptor\nread 0\n");
    auto lines = drive.emu.log_lines();
    ASSERT_EQ(lines.size(), 3u) << drive.emu.log();
    EXPECT_EQ(lines[1], "write /dev/dvd 7 -> EBADF");
    EXPECT_EQ(lines[2], "read /dev/dvd 5 -> 0");
}

TEST(DriveModel, ReplacesItsStateFileWhole) {
    Drive drive;
    // Only one of the three settings is seeded. The others take their defaults, 92 and a1, and the
    // save below writes them out as well.
    st::write_file(drive.dir.file("state"), "medium_book_type=0x92\n");
    struct stat before {};
    ASSERT_EQ(::stat(drive.dir.file("state").c_str(), &before), 0);
    drive.probe({"packet", "f90601ff", "none", "0"});
    struct stat after {};
    ASSERT_EQ(::stat(drive.dir.file("state").c_str(), &after), 0);
    // A new file renamed over the old one, never the old one rewritten in place.
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(st::read_file(drive.dir.file("state")),
              "medium_book_type=0x01\nunit_dvd_plus_rw=0x92\nunit_dvd_plus_r=0xa1\n");
    EXPECT_FALSE(std::ifstream(drive.dir.file("state.new")).good());
}

TEST(DriveModel, LogsEveryCommandBlockAndRefusesMalformedRequests) {
    Drive drive;
    // The interface id must be 'S', which is 83; 65 is 'A', so the third request is refused with
    // EINVAL although its command block is valid.
    auto r = drive.probe({"sgio", CONFIG_HEADER, "read", "8", "packet", "f90692ff", "none", "0",
                          "sgio_iface", "65", CONFIG_HEADER, "read", "8", "close"});
    EXPECT_NE(r.out.find("sgio Invalid argument\n"), std::string::npos) << r.out;
    auto lines = drive.emu.log_lines();
    ASSERT_EQ(lines.size(), 5u) << drive.emu.log();
    EXPECT_EQ(lines[0], "open /dev/dvd flags=O_RDONLY");
    // Direction -3 is SG_IO's transfer from the device. The number after good is the count of
    // bytes delivered.
    EXPECT_EQ(lines[1],
              "SG_IO /dev/dvd cdb=[46 02 00 00 00 00 00 00 08 00] dir=-3 len=8 mx_sb_len=64 "
              "flags=0 timeout=0 -> good 8");
    // A packet command block has a fixed 12 bytes, so the four given are followed by zeros.
    // Direction 3 is this interface's code for no data.
    EXPECT_EQ(lines[2],
              "CDROM_SEND_PACKET /dev/dvd cdb=[f9 06 92 ff 00 00 00 00 00 00 00 00] dir=3 len=0 "
              "quiet=1 timeout=0 sense=set -> good 0");
    // A malformed request is logged by its header fields, without the command bytes, and still
    // takes up a log line.
    EXPECT_EQ(lines[3], "SG_IO /dev/dvd malformed header iface=65 cmd_len=10 dir=-3 -> EINVAL");
    EXPECT_EQ(lines[4], "close /dev/dvd");
}

TEST(DriveModel, PresentsTheNodeItIsToldToBe) {
    // Block and character nodes both report device 11:0. A directory and a plain file are neither,
    // so the probe prints other with 0:0 for both. The open succeeds in all four cases, leaving
    // the caller to notice the type through fstat.
    for (const auto& [node, seen] :
         std::vector<std::pair<std::string, std::string>>{{"block", "fstat block 11:0"},
                                                          {"char", "fstat char 11:0"},
                                                          {"dir", "fstat other 0:0"},
                                                          {"file", "fstat other 0:0"}}) {
        Drive drive(Params{{"node", node}});
        EXPECT_EQ(drive.probe({"fstat"}).out, "open ok\n" + seen + "\n") << node;
    }
}

}  // namespace
