// SPDX-License-Identifier: GPL-2.0-or-later
// The DVD drive model, driven through the probe with request records filled
// from the kernel headers; expected bytes come from the MMC command formats.
#include <gtest/gtest.h>

#include "emulation.h"
#include "files.h"
#include "process.h"

namespace st = sysforge::testing;

namespace {

using Params = std::map<std::string, std::string>;

struct Drive {
    st::TempDir dir;
    st::Emulation emu{dir.path()};

    explicit Drive(Params params = {}) {
        params["state"] = dir.file("state");
        emu.add_device("/dev/dvd", "drive", params);
    }
    st::ProcessResult probe(std::vector<std::string> ops) {
        ops.insert(ops.begin(), {"open", "/dev/dvd", "r"});
        return st::run(PROBE_PATH, ops, emu.env());
    }
};

const char* const MODE_SENSE_30 = "5a003000000000000a00";
const char* const CONFIG_HEADER = "46020000000000000800";
const char* const NO_SENSE = "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
const char* const SENSE_24 = "70 00 05 00 00 00 00 0a 00 00 00 00 24 00 00 00 00 00";

TEST(DriveModel, AnswersModeSensePage30hAndRefusesItWhenNotRicoh) {
    Drive ricoh;
    auto r = ricoh.probe({"sgio", MODE_SENSE_30, "read", "12"});
    EXPECT_EQ(r.out,
              "open ok\nsgio info=0 status=0 masked=0 host=0 driver=0 sb_len_wr=0 resid=2\n"
              "sense \ndata 00 0e 00 00 00 00 00 00 30 06 ee ee\n");

    Drive saveable(Params{{"page_byte", "0xb0"}});
    EXPECT_NE(saveable.probe({"sgio", MODE_SENSE_30, "read", "10"})
                  .out.find("data 00 0e 00 00 00 00 00 00 b0 06\n"),
              std::string::npos);

    Drive other(Params{{"ricoh", "no"}});
    r = other.probe({"sgio", MODE_SENSE_30, "read", "10"});
    EXPECT_EQ(r.out,
              std::string("open ok\nsgio info=1 status=2 masked=1 host=0 driver=8 sb_len_wr=18 "
                          "resid=10\nsense ") +
                  SENSE_24 + "\ndata ee ee ee ee ee ee ee ee ee ee\n");
}

TEST(DriveModel, GetConfigurationGivesHeaderProfileListAndAnyDataLength) {
    Drive drive(Params{{"profiles", "0x1b,0x1a"}, {"profile", "0x1b"}});
    auto r = drive.probe(
        {"sgio", CONFIG_HEADER, "read", "8", "sgio", "46020000000000001400", "read", "20"});
    EXPECT_EQ(r.out,
              "open ok\nsgio info=0 status=0 masked=0 host=0 driver=0 sb_len_wr=0 resid=0\n"
              "sense \ndata 00 00 00 10 00 00 00 1b\n"
              "sgio info=0 status=0 masked=0 host=0 driver=0 sb_len_wr=0 resid=0\n"
              "sense \ndata 00 00 00 10 00 00 00 1b 00 00 03 08 00 1b 01 00 00 1a 00 00\n");

    // A drive that claims more than it lists pads with zeros; the transfer stops
    // at the allocation length and at the caller's buffer, whichever is less.
    Drive liar(Params{{"profiles", "0x1a"}, {"data_length", "300"}, {"additional_length", "0xff"}});
    r = liar.probe({"sgio", "46020000000000000800", "read", "16", "packet", "46020000000000001000",
                    "read", "12"});
    EXPECT_EQ(r.out,
              "open ok\nsgio info=0 status=0 masked=0 host=0 driver=0 sb_len_wr=0 resid=8\n"
              "sense \ndata 00 00 01 2c 00 00 00 1a ee ee ee ee ee ee ee ee\n"
              "packet ok\nsense 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
              "data 00 00 01 2c 00 00 00 1a 00 00 03 ff\n");
}

TEST(DriveModel, VendorSetChangesTheSettingsAndTheyOutliveTheRun) {
    Drive drive;
    auto r = drive.probe({"packet", "f90692ff", "none", "0", "packet", "f91401ff", "none", "0"});
    EXPECT_EQ(r.out, "open ok\npacket ok\nsense " + std::string(NO_SENSE) +
                         "\ndata \npacket ok\nsense " + NO_SENSE + "\ndata \n");
    // The next run sees the medium's new field and the unit's DVD+R setting.
    r = drive.probe({"sgio", "ad000000000000000014000000", "read", "8", "sgio",
                     "fa100000000000000600", "read", "6", "sgio", "fa000000000000000600", "read",
                     "6"});
    EXPECT_NE(r.out.find("data 08 02 00 00 92 02 01 00\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("data 00 04 10 00 01 00\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("data 00 04 00 00 92 00\n"), std::string::npos) << r.out;
    EXPECT_EQ(st::read_file(drive.dir.file("state")),
              "medium_book_type=0x92\nunit_dvd_plus_rw=0x92\nunit_dvd_plus_r=0x01\n");

    // A drive without DVD+R knows only the basic forms and has no DVD+R setting.
    Drive basic(Params{{"profiles", "0x1a,0x10"}});
    r = basic.probe({"packet", "f90692ff", "none", "0", "packet", "f9010100", "none", "0", "packet",
                     "fa100000000000000600", "read", "6"});
    EXPECT_EQ(r.out, std::string("open ok\npacket Input/output error\nsense ") + SENSE_24 +
                         "\ndata \npacket ok\nsense 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                         "00 00 00\ndata \npacket Input/output error\nsense " +
                         SENSE_24 + "\ndata ee ee ee ee ee ee\n");
    EXPECT_EQ(st::read_file(basic.dir.file("state")),
              "medium_book_type=0x92\nunit_dvd_plus_rw=0x01\nunit_dvd_plus_r=0xa1\n");
}

TEST(DriveModel, ReadDvdStructureNeedsAMedium) {
    Drive none(Params{{"profile", "0"}});
    auto r = none.probe({"sgio", "ad000000000000000014000000", "read", "20"});
    EXPECT_NE(r.out.find("sense 70 00 02 00 00 00 00 0a 00 00 00 00 3a 00 00 00 00 00\n"),
              std::string::npos)
        << r.out;
}

TEST(DriveModel, FailsChosenCommandsAsTheKernelReportsThem) {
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
    EXPECT_EQ(r.out,
              "open ok\n"
              "sgio info=1 status=0 masked=0 host=7 driver=0 sb_len_wr=0 resid=6\nsense \n"
              "data ee ee ee ee ee ee\n"
              "sgio info=1 status=2 masked=1 host=0 driver=8 sb_len_wr=18 resid=6\n"
              "sense 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
              "data ee ee ee ee ee ee\n"
              "sgio Operation not permitted\n"
              "packet Input/output error\n"
              "sense 70 00 03 00 00 00 00 0a 00 00 00 00 11 05 00 00 00 00\n"
              "data ee ee ee ee ee ee ee ee\n"
              "packet Input/output error\n"
              "sense 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
              "data ee ee ee ee ee ee\n"
              "sgio info=0 status=0 masked=0 host=0 driver=0 sb_len_wr=0 resid=7\nsense \n"
              "data 00 0e 00 ee ee ee ee ee ee ee\n");
}

TEST(DriveModel, LogsEveryCommandBlockAndRefusesMalformedRequests) {
    Drive drive;
    auto r = drive.probe({"sgio", CONFIG_HEADER, "read", "8", "packet", "f90692ff", "none", "0",
                          "sgio_iface", "65", CONFIG_HEADER, "read", "8", "close"});
    EXPECT_NE(r.out.find("sgio Invalid argument\n"), std::string::npos) << r.out;
    auto lines = drive.emu.log_lines();
    ASSERT_EQ(lines.size(), 5u) << drive.emu.log();
    EXPECT_EQ(lines[0], "open /dev/dvd flags=O_RDONLY");
    EXPECT_EQ(lines[1],
              "SG_IO /dev/dvd cdb=[46 02 00 00 00 00 00 00 08 00] dir=-3 len=8 mx_sb_len=64 "
              "flags=0 timeout=0 -> good 8");
    EXPECT_EQ(lines[2],
              "CDROM_SEND_PACKET /dev/dvd cdb=[f9 06 92 ff 00 00 00 00 00 00 00 00] dir=3 len=0 "
              "quiet=1 timeout=0 sense=set -> good 0");
    EXPECT_EQ(lines[3], "SG_IO /dev/dvd malformed header iface=65 cmd_len=10 dir=-3 -> EINVAL");
    EXPECT_EQ(lines[4], "close /dev/dvd");
}

TEST(DriveModel, PresentsTheNodeItIsToldToBe) {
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
