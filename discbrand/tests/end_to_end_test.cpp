// SPDX-License-Identifier: GPL-2.0-or-later
// The real discbrand against the emulated drive, under both kernel
// interfaces: the exact command blocks it sends, its texts and its status.
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "build_paths.h"
#include "devices.h"
#include "emulation.h"
#include "files.h"
#include "process.h"

namespace st = sysforge::testing;

namespace {

using Params = std::map<std::string, std::string>;

// One command block as the drive must receive it.
struct Cdb {
    std::string bytes;  // the command block, cmd_len bytes
    bool reads;         // CGC_DATA_READ, else CGC_DATA_NONE
    // The buffer length given to the kernel beside the block. For the reading commands it repeats
    // the length encoded in bytes; for a command without data it is 0.
    unsigned length;
};

// Keeps the low eight bits only, which config_list relies on: a total of 264 is 0108h, so hex2(264
// >> 8) yields "01" and hex2(264) yields "08".
std::string hex2(unsigned v) {
    static const char digits[] = "0123456789abcdef";
    return {digits[(v >> 4) & 15], digits[v & 15]};
}

// Byte 2 asks for page 30h, and bytes 7 and 8 hold the length, 000ah or 10. The page's own first
// byte comes at index 8 of the reply, behind an eight-byte header, so the program can't do with
// fewer than nine bytes.
const Cdb MODE_SENSE{"5a 00 30 00 00 00 00 00 0a 00", true, 10};
// GET CONFIGURATION is sent twice: this block fetches the eight header bytes, and config_list then
// asks for the total computed from the length found in them.
const Cdb CONFIG_HEADER{"46 02 00 00 00 00 00 00 08 00", true, 8};
Cdb config_list(unsigned total) {
    return {"46 02 00 00 00 00 00 " + hex2(total >> 8) + " " + hex2(total) + " 00", true, total};
}
// Eight bytes of header, four of descriptor header and four for each profile: three profiles make
// 12 + 12 = 24, and the two of LIST_BASIC make 12 + 8 = 20.
const Cdb LIST_PLUS_R = config_list(24);  // the default drive: DVD+R, DVD+RW, DVD-ROM
const Cdb LIST_BASIC = config_list(20);   // DVD+RW, DVD-ROM
// This block has twelve bytes rather than ten, and its length, 0014h or 20, sits in bytes 8 and 9.
// The Book Type field is read from byte 4 of the reply, just after a four-byte header.
const Cdb READ_STRUCTURE{"ad 00 00 00 00 00 00 00 00 14 00 00", true, 20};
// Byte 1 picks the setting asked for, 00h for DVD+RW and 10h for DVD+R. The answer is byte 4 of
// the six that are requested.
const Cdb QUERY_RW{"fa 00 00 00 00 00 00 00 06 00", true, 6};
const Cdb QUERY_R{"fa 10 00 00 00 00 00 00 06 00", true, 6};
// Byte 3 follows bit 2 of the mode: 06h, 0ch and 14h carry ffh there, 01h and 02h carry 00h. The
// command moves no data, hence no reading direction and a length of 0.
Cdb vendor_set(unsigned mode, unsigned book) {
    return {"f9 " + hex2(mode) + " " + hex2(book) + " " + ((mode & 4) ? "ff" : "00") +
                " 00 00 00 00 00 00",
            false, 0};
}

const Params PLUS_R{};
// Without 0x1b in its list the drive counts as one that can't handle DVD+R, which sends
// rewrite_mode down its second branch: -unit+rw becomes -unit, and -unit+r is refused.
const Params BASIC{{"profiles", "0x1a,0x10"}};
// Works on a copy, so the shared PLUS_R and BASIC stay as they are. A key in more replaces the
// same key in p.
Params with(Params p, const Params& more) {
    for (const auto& [k, v] : more)
        p[k] = v;
    return p;
}

// The two releases fall on either side of "2.5.43" at their third byte: '6' is above '5' and '4'
// is below it.
const char* const RELEASE_SG_IO = "2.6.8";
const char* const RELEASE_PACKET = "2.4.20";

// A drive at /dev/dvd under a chosen kernel release.
struct Bench {
    // dir has to be declared ahead of emu, whose initializer uses its path. Members are built in
    // this order and destroyed in reverse, so the directory outlives the emulation that works in
    // it.
    st::TempDir dir;
    st::Emulation emu{dir.path()};

    Bench(const std::string& release, Params params) {
        emu.add_line("uname release=" + release);
        // The drive keeps its settings in this file. Successive runs on one Bench therefore see
        // what earlier runs set, while a new Bench has its own directory and starts afresh.
        params["state"] = dir.file("state");
        emu.add_device("/dev/dvd", "drive", params);
    }
    st::ProcessResult run(const std::vector<std::string>& args) {
        return st::run(st::discbrand_path(), args, emu.env());
    }
    // The command lines of the log without the drive's answer.
    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        for (const auto& line : emu.log_lines()) {
            // The uname, open and close lines are dropped here, so a comparison of commands says
            // nothing about them; tests that care read log_lines() themselves.
            if (line.rfind("SG_IO ", 0) == 0 || line.rfind("CDROM_SEND_PACKET ", 0) == 0)
                out.push_back(line.substr(0, line.find(" -> ")));
        }
        return out;
    }
};

// What the log must show for each block under the interface in use: the
// block itself (the CD-ROM driver always carries 12 bytes), the direction, the
// length and the fixed fields of the request record.
std::vector<std::string> expected_lines(const std::vector<Cdb>& cdbs, bool sg_io) {
    std::vector<std::string> out;
    for (const auto& c : cdbs) {
        if (sg_io) {
            // SG_IO carries the block at its own length, ten or twelve bytes. -3 and -1 are
            // SG_DXFER_FROM_DEV and SG_DXFER_NONE, and 64 is SENSE_SIZE.
            out.push_back("SG_IO /dev/dvd cdb=[" + c.bytes + "] dir=" + (c.reads ? "-3" : "-1") +
                          " len=" + std::to_string(c.length) + " mx_sb_len=64 flags=3 timeout=0");
        } else {
            std::string padded = c.bytes;
            // Twelve two-digit bytes with eleven spaces between them make 12 * 3 - 1 = 35
            // characters. A ten-byte block has 29 and gets " 00" twice; READ_STRUCTURE is full
            // already and gets none.
            while (padded.size() < 12 * 3 - 1)
                padded += " 00";
            // The CD-ROM driver numbers directions in its own way, 2 for CGC_DATA_READ and 3 for
            // CGC_DATA_NONE, where SG_IO uses negative codes.
            out.push_back("CDROM_SEND_PACKET /dev/dvd cdb=[" + padded +
                          "] dir=" + (c.reads ? "2" : "3") + " len=" + std::to_string(c.length) +
                          " quiet=1 timeout=0 sense=set");
        }
    }
    return out;
}

// A run whose command blocks, texts and status must be the same under both interfaces. A run that
// ends differently under the two belongs in a TwoWays instead.
struct Case {
    const char* name;
    std::vector<std::string> args;  // the device /dev/dvd comes last
    Params drive;
    // The full sequence in order. A command too many or too few fails the comparison just as a
    // wrong byte does, so where a list stops shows how far the run may get.
    std::vector<Cdb> sent;
    std::string out, err;
    int status;
};

// Expected on stdout with status 1 when neither unit query succeeds. One success is enough to
// avoid it: in the row "one query fails" the other setting is reported and the status is 0.
const std::string UNIT_UNKNOWN =
    "Unable to determine unit settings. Default settings vary from\n"
    "firmware to firmware. Set explicitely to be certain.\n";
// Ends the run right after MODE SENSE. A page code other than 30h leads here, and so does a failed
// command. The top two bits of the page byte don't count, so b0h and f0h pass while 31h and 2ah
// don't.
const std::string RICOH_REFUSAL =
    "This program addresses units of RICOH design.\n/dev/dvd doesn't appear to be one. Exiting.\n";

// A "fail" entry names an opcode, optionally which occurrence of it, and the failure:
// "46#2:6/28/00" lets the header command through and answers the second 46h with key 6, ASC 28h,
// ASCQ 0. A data_length excludes its own four bytes, so 260 means a total of 264, which is taken,
// and 261 means 265, which is refused before the list is requested. Totals of 11 and 12 bytes lie
// on either side of the smallest reply that has a descriptor header, and both name no profile.
const Case cases[] = {
    // Reports of the medium; an inquiry of the medium skips the identification.
    {"inquiry",
     {"-inq"},
     PLUS_R,
     {CONFIG_HEADER, LIST_PLUS_R, READ_STRUCTURE},
     "Current media Book Type Field is 92h: DVD+RW specification [revision 2]\n",
     "",
     0},
    {"inquiry with -media",
     {"-inq", "-media"},
     BASIC,
     {CONFIG_HEADER, LIST_BASIC, READ_STRUCTURE},
     "Current media Book Type Field is 92h: DVD+RW specification [revision 2]\n",
     "",
     0},
    {"DVD+R medium inquiry",
     {"-inq"},
     with(PLUS_R, {{"profile", "0x1b"}, {"medium_book_type", "0xa1"}}),
     {CONFIG_HEADER, LIST_PLUS_R, READ_STRUCTURE},
     "Current media Book Type Field is a1h: DVD+R specification [revision 1]\n",
     "",
     0},
    {"unrecognized field",
     {"-inq"},
     with(PLUS_R, {{"medium_book_type", "0x4f"}}),
     {CONFIG_HEADER, LIST_PLUS_R, READ_STRUCTURE},
     "Current media Book Type Field is 4fh: unrecognized value\n",
     "",
     0},
    {"no medium inquiry",
     {"-inq"},
     with(PLUS_R, {{"profile", "0"}}),
     {CONFIG_HEADER, LIST_PLUS_R, READ_STRUCTURE},
     "",
     "READ DVD STRUCTURE failed with SK=2h/ASC=3ah/ASCQ=00h\n",
     1},

    // Setting the medium's Book Type.
    {"DVD-ROM on the medium, extended",
     {"-dvd-rom-spec", "-media"},
     PLUS_R,
     {MODE_SENSE, CONFIG_HEADER, LIST_PLUS_R, vendor_set(0x06, 0x01), READ_STRUCTURE},
     "Current media Book Type Field is 01h: DVD-ROM specification [revision 1]\n",
     "",
     0},
    {"DVD-ROM on the medium, basic",
     {"-dvd-rom", "-media"},
     BASIC,
     {MODE_SENSE, CONFIG_HEADER, LIST_BASIC, vendor_set(0x02, 0x01), READ_STRUCTURE},
     "Current media Book Type Field is 01h: DVD-ROM specification [revision 1]\n",
     "",
     0},
    {"DVD+RW on the medium",
     {"-inq", "-dvd+rw-spec", "-me"},
     with(PLUS_R, {{"medium_book_type", "0x01"}}),
     {MODE_SENSE, CONFIG_HEADER, LIST_PLUS_R, vendor_set(0x06, 0x92), READ_STRUCTURE},
     "Current media Book Type Field is 92h: DVD+RW specification [revision 2]\n",
     "",
     0},
    {"DVD+R on a DVD+RW medium",
     {"-dvd+r", "-media"},
     PLUS_R,
     {MODE_SENSE, CONFIG_HEADER, LIST_PLUS_R},
     "",
     "Illegal Book Type for this media\n",
     1},
    {"DVD+R medium",
     {"-dvd-rom", "-media"},
     with(PLUS_R, {{"profile", "0x1b"}}),
     {MODE_SENSE, CONFIG_HEADER, LIST_PLUS_R},
     "",
     "Can't manipulate Book Type Field on DVD+R media, use -unit+r option\n",
     1},
    {"no medium",
     {"-dvd+rw", "-media"},
     with(PLUS_R, {{"profile", "0"}}),
     {MODE_SENSE, CONFIG_HEADER, LIST_PLUS_R},
     "",
     "No DVD+RW media mounted\n",
     1},
    {"set refused by the drive",
     {"-dvd-rom", "-media"},
     with(PLUS_R, {{"fail", "f9:5/30/00"}}),
     {MODE_SENSE, CONFIG_HEADER, LIST_PLUS_R, vendor_set(0x06, 0x01)},
     "",
     "VENDOR_F9h[06h] failed with SK=5h/ASC=30h/ASCQ=00h\n",
     1},
    {"report after the set fails",
     {"-dvd-rom", "-media"},
     with(PLUS_R, {{"fail", "ad:3/11/05"}}),
     {MODE_SENSE, CONFIG_HEADER, LIST_PLUS_R, vendor_set(0x06, 0x01), READ_STRUCTURE},
     "",
     "READ DVD STRUCTURE failed with SK=3h/ASC=11h/ASCQ=05h\n",
     1},

    // The unit's settings.
    {"inquiry of the unit, both settings",
     {"-inq", "-unit"},
     PLUS_R,
     {MODE_SENSE, CONFIG_HEADER, LIST_PLUS_R, QUERY_RW, QUERY_R},
     "The unit will format DVD+RW media as DVD+RW\nThe unit will brand DVD+R media as DVD+R\n",
     "",
     0},
    {"inquiry of the DVD+RW setting",
     {"-inq", "-unit+rw"},
     PLUS_R,
     {MODE_SENSE, CONFIG_HEADER, LIST_PLUS_R, QUERY_RW},
     "The unit will format DVD+RW media as DVD+RW\n",
     "",
     0},
    {"inquiry of the DVD+R setting",
     {"-inq", "-unit+r"},
     PLUS_R,
     {MODE_SENSE, CONFIG_HEADER, LIST_PLUS_R, QUERY_R},
     "The unit will brand DVD+R media as DVD+R\n",
     "",
     0},
    {"-inq after a mode asks about the medium",
     {"-unit+r", "-inq"},
     PLUS_R,
     {CONFIG_HEADER, LIST_PLUS_R, READ_STRUCTURE},
     "Current media Book Type Field is 92h: DVD+RW specification [revision 2]\n",
     "",
     0},
    {"basic drive inquiry with -unit+rw asks for both",
     {"-inq", "-unit+rw"},
     BASIC,
     {MODE_SENSE, CONFIG_HEADER, LIST_BASIC, QUERY_RW, QUERY_R},
     "The unit will format DVD+RW media as DVD+RW\n",
     "",
     0},
    {"setting bytes 0fh and 10h",
     {"-inq", "-unit"},
     with(PLUS_R, {{"unit_dvd_plus_rw", "0x0f"}, {"unit_dvd_plus_r", "0x10"}}),
     {MODE_SENSE, CONFIG_HEADER, LIST_PLUS_R, QUERY_RW, QUERY_R},
     "The unit will format DVD+RW media as DVD-ROM\nThe unit will brand DVD+R media as DVD+R\n",
     "",
     0},
    {"both queries fail",
     {"-inq", "-unit"},
     with(PLUS_R, {{"fail", "fa:5/24/00"}}),
     {MODE_SENSE, CONFIG_HEADER, LIST_PLUS_R, QUERY_RW, QUERY_R},
     UNIT_UNKNOWN,
     "",
     1},
    {"one query fails",
     {"-inq", "-unit"},
     with(PLUS_R, {{"fail", "fa00:host"}}),
     {MODE_SENSE, CONFIG_HEADER, LIST_PLUS_R, QUERY_RW, QUERY_R},
     "The unit will brand DVD+R media as DVD+R\n",
     "",
     0},
    {"DVD-ROM for DVD+RW the unit formats",
     {"-dvd-rom", "-unit+rw"},
     PLUS_R,
     {MODE_SENSE, CONFIG_HEADER, LIST_PLUS_R, vendor_set(0x0c, 0x01), QUERY_RW},
     "The unit will format DVD+RW media as DVD-ROM\n",
     "",
     0},
    {"-unit is the DVD+RW setting on a DVD+R drive",
     {"-dvd-rom", "-units"},
     PLUS_R,
     {MODE_SENSE, CONFIG_HEADER, LIST_PLUS_R, vendor_set(0x0c, 0x01), QUERY_RW},
     "The unit will format DVD+RW media as DVD-ROM\n",
     "",
     0},
    {"DVD-ROM for DVD+R the unit records",
     {"-dvd-rom", "-unit+r"},
     PLUS_R,
     {MODE_SENSE, CONFIG_HEADER, LIST_PLUS_R, vendor_set(0x14, 0x01), QUERY_R},
     "The unit will brand DVD+R media as DVD-ROM\n",
     "",
     0},
    {"DVD+R for DVD+R the unit records",
     {"-dvd+r-spec", "-unit+r"},
     with(PLUS_R, {{"unit_dvd_plus_r", "0x01"}}),
     {MODE_SENSE, CONFIG_HEADER, LIST_PLUS_R, vendor_set(0x14, 0xa1), QUERY_R},
     "The unit will brand DVD+R media as DVD+R\n",
     "",
     0},
    {"DVD+R with -unit+rw",
     {"-dvd+r", "-unit+rw"},
     PLUS_R,
     {MODE_SENSE, CONFIG_HEADER, LIST_PLUS_R},
     "",
     "Illegal Book Type for this media\n",
     1},
    {"DVD+RW with -unit+r",
     {"-dvd+rw", "-unit+r"},
     PLUS_R,
     {MODE_SENSE, CONFIG_HEADER, LIST_PLUS_R},
     "",
     "Illegal Book Type for this media\n",
     1},
    {"basic drive, DVD-ROM for the unit",
     {"-dvd-rom", "-unit"},
     BASIC,
     {MODE_SENSE, CONFIG_HEADER, LIST_BASIC, vendor_set(0x01, 0x01)},
     "The unit was instructed to format DVD-ROM compliant media\n",
     "",
     0},
    {"basic drive, -unit+rw becomes -unit",
     {"-dvd+rw", "-unit+rw"},
     BASIC,
     {MODE_SENSE, CONFIG_HEADER, LIST_BASIC, vendor_set(0x01, 0x92)},
     "The unit was instructed to format DVD+RW compliant media\n",
     "",
     0},
    {"basic drive, DVD+R with -unit",
     {"-dvd+r", "-unit"},
     BASIC,
     {MODE_SENSE, CONFIG_HEADER, LIST_BASIC},
     "",
     "Illegal Book Type for this media\n",
     1},
    {"basic drive, DVD+R with -unit and no medium",
     {"-dvd+r", "-unit"},
     with(BASIC, {{"profile", "0"}}),
     {MODE_SENSE, CONFIG_HEADER, LIST_BASIC},
     "",
     "Illegal Book Type for this media\n",
     1},
    {"basic drive, DVD+R with -unit on a DVD+R medium",
     {"-dvd+r", "-unit"},
     with(BASIC, {{"profile", "0x1b"}}),
     {MODE_SENSE, CONFIG_HEADER, LIST_BASIC, vendor_set(0x01, 0xa1)},
     "The unit was instructed to format DVD+R compliant media\n",
     "",
     0},
    {"basic drive, -unit+r",
     {"-dvd-rom", "-unit+r"},
     BASIC,
     {MODE_SENSE, CONFIG_HEADER, LIST_BASIC},
     "",
     "-unit+r is not applicable to this unit",
     1},
    {"set failure names the rewritten mode",
     {"-dvd-rom", "-unit"},
     with(PLUS_R, {{"fail", "f9:5/24/00"}}),
     {MODE_SENSE, CONFIG_HEADER, LIST_PLUS_R, vendor_set(0x0c, 0x01)},
     "",
     "VENDOR_F9h[0ch] failed with SK=5h/ASC=24h/ASCQ=00h\n",
     1},

    // Identification.
    {"not of RICOH design",
     {"-inq", "-unit"},
     with(PLUS_R, {{"ricoh", "no"}}),
     {MODE_SENSE},
     "",
     RICOH_REFUSAL,
     1},
    {"another page returned",
     {"-dvd-rom", "-media"},
     with(PLUS_R, {{"page_byte", "0x2a"}}),
     {MODE_SENSE},
     "",
     RICOH_REFUSAL,
     1},
    {"page code 31h",
     {"-dvd-rom", "-media"},
     with(PLUS_R, {{"page_byte", "0x31"}}),
     {MODE_SENSE},
     "",
     RICOH_REFUSAL,
     1},
    {"page 30h with PS set",
     {"-inq", "-unit+rw"},
     with(PLUS_R, {{"page_byte", "0xb0"}}),
     {MODE_SENSE, CONFIG_HEADER, LIST_PLUS_R, QUERY_RW},
     "The unit will format DVD+RW media as DVD+RW\n",
     "",
     0},
    {"page 30h with PS and SPF set",
     {"-inq", "-unit+rw"},
     with(PLUS_R, {{"page_byte", "0xf0"}}),
     {MODE_SENSE, CONFIG_HEADER, LIST_PLUS_R, QUERY_RW},
     "The unit will format DVD+RW media as DVD+RW\n",
     "",
     0},
    {"MODE SENSE fails at the host",
     {"-inq", "-unit"},
     with(PLUS_R, {{"fail", "5a:host"}}),
     {MODE_SENSE},
     "",
     RICOH_REFUSAL,
     1},

    // GET CONFIGURATION and the profile list.
    {"header fails with sense",
     {"-inq"},
     with(PLUS_R, {{"fail", "46:2/3a/01"}}),
     {CONFIG_HEADER},
     "",
     "GET CONFIGURATION failed with SK=2h/ASC=3ah/ASCQ=01h\n",
     1},
    {"header fails without sense",
     {"-inq"},
     with(PLUS_R, {{"fail", "46:host"}}),
     {CONFIG_HEADER},
     "",
     "Unable to ioctl: Input/output error\n",
     1},
    {"header ioctl refused",
     {"-inq"},
     with(PLUS_R, {{"fail", "46:errno=EPERM"}}),
     {CONFIG_HEADER},
     "",
     "Unable to ioctl: Operation not permitted\n",
     1},
    {"list fails with sense",
     {"-inq"},
     with(PLUS_R, {{"fail", "46#2:6/28/00"}}),
     {CONFIG_HEADER, LIST_PLUS_R},
     "",
     "GET CONFIGURATION failed with SK=6h/ASC=28h/ASCQ=00h\n",
     1},
    {"data length 260 is taken",
     {"-dvd-rom", "-media"},
     with(PLUS_R, {{"data_length", "260"}}),
     {MODE_SENSE, CONFIG_HEADER, config_list(264), vendor_set(0x06, 0x01), READ_STRUCTURE},
     "Current media Book Type Field is 01h: DVD-ROM specification [revision 1]\n",
     "",
     0},
    {"data length 261 is insane",
     {"-inq"},
     with(PLUS_R, {{"data_length", "261"}}),
     {CONFIG_HEADER},
     "",
     "insane profile list length [265].\n",
     1},
    {"data length that would wrap",
     {"-inq"},
     with(PLUS_R, {{"data_length", "0xfffffffd"}}),
     {CONFIG_HEADER},
     "",
     "insane profile list length [4294967297].\n",
     1},
    {"total of 11 bytes: no list",
     {"-inq", "-unit+r"},
     with(PLUS_R, {{"data_length", "7"}}),
     {MODE_SENSE, CONFIG_HEADER, config_list(11)},
     "",
     "-unit+r is not applicable to this unit",
     1},
    {"total of 12 bytes: an empty list",
     {"-inq", "-unit+r"},
     with(PLUS_R, {{"data_length", "8"}}),
     {MODE_SENSE, CONFIG_HEADER, config_list(12)},
     "",
     "-unit+r is not applicable to this unit",
     1},
    {"DVD+R beyond the Additional Length",
     {"-inq", "-unit+r"},
     with(PLUS_R, {{"profiles", "0x1a,0x1b"}, {"additional_length", "4"}}),
     {MODE_SENSE, CONFIG_HEADER, config_list(20)},
     "",
     "-unit+r is not applicable to this unit",
     1},
    {"Additional Length past the reply",
     {"-inq", "-unit+r"},
     with(PLUS_R, {{"profiles", "0x1a,0x10"}, {"additional_length", "255"}}),
     {MODE_SENSE, CONFIG_HEADER, config_list(20)},
     "",
     "-unit+r is not applicable to this unit",
     1},
    {"DVD+R the last descriptor",
     {"-inq", "-unit+r"},
     with(PLUS_R, {{"profiles", "0x10,0x1a,0x11,0x1b"}}),
     {MODE_SENSE, CONFIG_HEADER, config_list(28), QUERY_R},
     "The unit will brand DVD+R media as DVD+R\n",
     "",
     0},
    {"list cut short by the drive",
     {"-inq", "-unit+r"},
     with(PLUS_R, {{"limit", "46:13"}}),
     {MODE_SENSE, CONFIG_HEADER, LIST_PLUS_R},
     "",
     "-unit+r is not applicable to this unit",
     1},
};

// The parameter is true for SG_IO and false for CDROM_SEND_PACKET, the same sense as the sg_io
// argument of expect_run.
class Drive : public ::testing::TestWithParam<bool> {};

// What one run must send and show.
struct Answer {
    std::vector<Cdb> sent;
    std::string out, err;
    int status;
};

// Runs the real program once on a new emulated drive and checks its texts, status and commands.
// The program has no option for the interface, so the kernel release given to the Bench has to
// bring about the choice. args is taken by value because the device path is appended to it.
void expect_run(const char* name, bool sg_io, std::vector<std::string> args, const Params& drive,
                const Answer& want) {
    Bench bench(sg_io ? RELEASE_SG_IO : RELEASE_PACKET, drive);
    args.push_back("/dev/dvd");
    auto r = bench.run(args);
    EXPECT_TRUE(r.exited) << name << ": " << st::describe(r);
    EXPECT_EQ(r.out, want.out) << name;
    EXPECT_EQ(r.err, want.err) << name;
    EXPECT_EQ(r.status, want.status) << name;
    // Commands are compared without the drive's answers; the complete log, answers included, is
    // printed on a mismatch.
    EXPECT_EQ(bench.commands(), expected_lines(want.sent, sg_io)) << name << "\n"
                                                                  << bench.emu.log();
    // The record is released on every road: the descriptor is closed by the program.
    auto lines = bench.emu.log_lines();
    // back() on an empty vector is undefined, so this has to be an ASSERT. It returns from this
    // function only, and the caller's loop goes on with its next row.
    ASSERT_FALSE(lines.empty()) << name;
    EXPECT_EQ(lines.back(), "close /dev/dvd") << name;
}

TEST_P(Drive, SendsExactlyTheseBlocksAndAnswersThus) {
    // The whole table runs inside one test per interface, so the row's name in each message is
    // what tells a failure's origin.
    for (const auto& c : cases)
        expect_run(c.name, GetParam(), c.args, c.drive, {c.sent, c.out, c.err, c.status});
}

// Without the lambda the two instances would be told apart by their index alone.
INSTANTIATE_TEST_SUITE_P(Interfaces, Drive, ::testing::Values(true, false), [](const auto& info) {
    return info.param ? std::string("SgIo") : std::string("SendPacket");
});

// Runs that end differently under the two interfaces.
struct TwoWays {
    const char* name;
    std::vector<std::string> args;
    Params drive;
    Answer sg_io, send_packet;
};

// Each call of expect_run builds its own Bench, so a setting changed in the first run can't reach
// the second.
void expect_both(const TwoWays& c) {
    expect_run(c.name, true, c.args, c.drive, c.sg_io);
    expect_run(c.name, false, c.args, c.drive, c.send_packet);
}

const std::string BOTH_SETTINGS =
    "The unit will format DVD+RW media as DVD+RW\nThe unit will brand DVD+R media as DVD+R\n";
const std::string MEDIUM_92 =
    "Current media Book Type Field is 92h: DVD+RW specification [revision 2]\n";

// A drive that sends fewer bytes than the program goes on to read. SG_IO says
// how many came (dxfer_len less resid): the run ends there, naming the command
// and the counts, and sends nothing more. CDROM_SEND_PACKET does not say, so
// the missing bytes read as the zeros of the buffer cleared before the
// command, never as what an earlier command left there.
TEST(ShortReplies, EndTheRunUnderSgIoAndReadAsZerosOtherwise) {
    const std::vector<Cdb> UNIT_ROAD = {MODE_SENSE, CONFIG_HEADER, LIST_PLUS_R};
    // Appends to a copy of the road, so UNIT_ROAD can be extended anew in each row.
    auto then = [](std::vector<Cdb> road, std::vector<Cdb> more) {
        road.insert(road.end(), more.begin(), more.end());
        return road;
    };
    // The count needed is the index of the last byte read plus one: 9 for the page byte, 8 for the
    // header, 5 for a book field or setting at index 4. A limit of exactly that many must work
    // under both interfaces. Otherwise a missing byte 4 reads as 0 under CDROM_SEND_PACKET, and a
    // zero high half names DVD-ROM. With data length 0 the total is 4, too short for a profile
    // list, so -unit+rw falls back to mode 01h.
    const TwoWays cases[] = {
        {"mode page cut before its first byte",
         {"-inq", "-unit"},
         with(PLUS_R, {{"limit", "5a:8"}}),
         {{MODE_SENSE}, "", "MODE SENSE returned 8 of the 9 bytes needed\n", 1},
         {{MODE_SENSE}, "", RICOH_REFUSAL, 1}},
        {"mode page ending at its first byte",
         {"-inq", "-unit"},
         with(PLUS_R, {{"limit", "5a:9"}}),
         {then(UNIT_ROAD, {QUERY_RW, QUERY_R}), BOTH_SETTINGS, "", 0},
         {then(UNIT_ROAD, {QUERY_RW, QUERY_R}), BOTH_SETTINGS, "", 0}},
        {"configuration header cut",
         {"-inq"},
         with(PLUS_R, {{"limit", "46#1:4"}}),
         {{CONFIG_HEADER}, "", "GET CONFIGURATION returned 4 of the 8 bytes needed\n", 1},
         {{CONFIG_HEADER, LIST_PLUS_R, READ_STRUCTURE}, MEDIUM_92, "", 0}},
        {"data length 0: a header of four bytes",
         {"-dvd-rom", "-unit+rw"},
         with(BASIC, {{"data_length", "0"}}),
         {{MODE_SENSE, CONFIG_HEADER},
          "",
          "GET CONFIGURATION returned 4 of the 8 bytes needed\n",
          1},
         {{MODE_SENSE, CONFIG_HEADER, config_list(4), vendor_set(0x01, 0x01)},
          "The unit was instructed to format DVD-ROM compliant media\n",
          "",
          0}},
        {"medium structure cut before the field",
         {"-inq"},
         with(PLUS_R, {{"limit", "ad:4"}}),
         {{CONFIG_HEADER, LIST_PLUS_R, READ_STRUCTURE},
          "",
          "READ DVD STRUCTURE returned 4 of the 5 bytes needed\n",
          1},
         {{CONFIG_HEADER, LIST_PLUS_R, READ_STRUCTURE},
          "Current media Book Type Field is 00h: DVD-ROM specification [revision 0]\n",
          "",
          0}},
        {"medium structure ending at the field",
         {"-inq"},
         with(PLUS_R, {{"limit", "ad:5"}}),
         {{CONFIG_HEADER, LIST_PLUS_R, READ_STRUCTURE}, MEDIUM_92, "", 0},
         {{CONFIG_HEADER, LIST_PLUS_R, READ_STRUCTURE}, MEDIUM_92, "", 0}},
        {"DVD+RW setting cut: the DVD+R query is not sent",
         {"-inq", "-unit"},
         with(PLUS_R, {{"limit", "fa00:4"}}),
         {then(UNIT_ROAD, {QUERY_RW}), "", "VENDOR_FAh[00h] returned 4 of the 5 bytes needed\n", 1},
         {then(UNIT_ROAD, {QUERY_RW, QUERY_R}),
          "The unit will format DVD+RW media as DVD-ROM\nThe unit will brand DVD+R media as "
          "DVD+R\n",
          "", 0}},
        // The first query's byte 4 (92h) stays no longer in the buffer for the second.
        {"DVD+R setting cut",
         {"-inq", "-unit"},
         with(PLUS_R, {{"limit", "fa10:4"}}),
         {then(UNIT_ROAD, {QUERY_RW, QUERY_R}), "The unit will format DVD+RW media as DVD+RW\n",
          "VENDOR_FAh[10h] returned 4 of the 5 bytes needed\n", 1},
         {then(UNIT_ROAD, {QUERY_RW, QUERY_R}),
          "The unit will format DVD+RW media as DVD+RW\nThe unit will brand DVD+R media as "
          "DVD-ROM\n",
          "", 0}},
        {"DVD+R setting empty after a set",
         {"-dvd-rom", "-unit+r"},
         with(PLUS_R, {{"limit", "fa10:0"}}),
         {then(UNIT_ROAD, {vendor_set(0x14, 0x01), QUERY_R}), "",
          "VENDOR_FAh[10h] returned 0 of the 5 bytes needed\n", 1},
         {then(UNIT_ROAD, {vendor_set(0x14, 0x01), QUERY_R}),
          "The unit will brand DVD+R media as DVD-ROM\n", "", 0}},
    };
    for (const auto& c : cases)
        expect_both(c);
}

// A failed command without sense data keeps its SK=0h line and says why on a
// second one: the system's error when the ioctl itself failed, otherwise what
// SG_IO's host, driver or SCSI status says (the CD-ROM driver gives only EIO).
TEST(FailuresWithoutSense, NameTheReason) {
    // The drive here is BASIC, which keeps -unit as mode 01h; one that lists DVD+R would turn it
    // into 0ch and change this text.
    const std::string SET_FAILED = "VENDOR_F9h[01h] failed with SK=0h/ASC=00h/ASCQ=00h\n";
    const std::vector<Cdb> SET = {MODE_SENSE, CONFIG_HEADER, LIST_BASIC, vendor_set(0x01, 0x01)};
    const struct {
        // Serves both as the name of the run and, behind "f9:", as the failure the emulated drive
        // is told to produce, so each entry has to be in a form the emulation accepts.
        const char* what;
        const char* sg_io;
        const char* send_packet;
    } cases[] = {
        {"host", "host adapter: internal error (DID_ERROR), host status 07h", "Input/output error"},
        {"host=0x03", "host adapter: timed out (DID_TIME_OUT), host status 03h",
         "Input/output error"},
        {"driver=0x06", "driver: timed out (DRIVER_TIMEOUT), driver status 06h",
         "Input/output error"},
        {"status=0x08", "the drive answered BUSY, status 08h", "Input/output error"},
        {"status=0x18", "the drive answered RESERVATION CONFLICT, status 18h",
         "Input/output error"},
        {"nosense", "the drive answered CHECK CONDITION without sense data, status 02h",
         "Input/output error"},
        {"errno=EPERM", "Operation not permitted", "Operation not permitted"},
        {"errno=EACCES", "Permission denied", "Permission denied"},
    };
    for (const auto& c : cases) {
        // The sent blocks, the first line and status 1 are the same for each failure and
        // interface; the reason on the second line is the sole difference. It goes to stderr
        // behind the program's name.
        TwoWays run{c.what,
                    {"-dvd-rom", "-unit"},
                    with(BASIC, {{"fail", std::string("f9:") + c.what}}),
                    {SET, "", SET_FAILED + "discbrand: " + c.sg_io + "\n", 1},
                    {SET, "", SET_FAILED + "discbrand: " + c.send_packet + "\n", 1}};
        expect_both(run);
    }
    // Sense data present, even with every field zero, is its own answer.
    expect_run("sense of zeros", true, {"-dvd-rom", "-unit"}, with(BASIC, {{"fail", "f9:0/00/00"}}),
               {SET, "", SET_FAILED, 1});
    // The other commands whose failure has a message say the same.
    expect_both({"list refused",
                 {"-inq"},
                 with(PLUS_R, {{"fail", "46#2:errno=EPERM"}}),
                 {{CONFIG_HEADER, LIST_PLUS_R},
                  "",
                  "GET CONFIGURATION failed with SK=0h/ASC=00h/ASCQ=00h\ndiscbrand: Operation not "
                  "permitted\n",
                  1},
                 {{CONFIG_HEADER, LIST_PLUS_R},
                  "",
                  "GET CONFIGURATION failed with SK=0h/ASC=00h/ASCQ=00h\ndiscbrand: Operation not "
                  "permitted\n",
                  1}});
}

// The caller may have closed 0, 1 or 2. The program puts /dev/null there
// before it opens the drive, so the drive's descriptor is never mistaken for
// a standard stream: the drive sees exactly the commands of a normal run and
// nothing written to it, and only the closed stream's text is missing.
// The drive's settings as kept, or empty when no set command ever ran.
std::string state_of(const Bench& bench) {
    // When the file isn't there the stream is in a failed state and its iterator equals the end
    // iterator at once, which yields the empty string.
    std::ifstream in(bench.dir.file("state"));
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(StandardDescriptors, AClosedOneChangesNothingButTheTextNotShown) {
    // The four runs end in different ways: a change of the medium with its report, a refusal that
    // writes just to stderr, a unit inquiry with two lines on stdout, and a change of a unit
    // setting.
    const std::vector<std::vector<std::string>> runs = {
        {"-dvd-rom", "-media"}, {"-dvd+r", "-media"}, {"-inq", "-unit"}, {"-dvd-rom", "-unit"}};
    // Indexed by descriptor number: entry 0 closes standard input, 1 standard output and 2
    // standard error.
    const char* const closing[] = {"<&-", ">&-", "2>&-"};
    for (bool sg_io : {true, false}) {
        for (const auto& args : runs) {
            std::vector<std::string> full = args;
            full.push_back("/dev/dvd");
            // The reference run has its three streams open and a drive of its own. Its texts,
            // status, log and state are what the runs with a closed stream are held against.
            Bench normal(sg_io ? RELEASE_SG_IO : RELEASE_PACKET, PLUS_R);
            auto want = normal.run(full);
            for (int fd = 0; fd <= 2; ++fd) {
                // Each descriptor gets a new drive, because two of the four argument lists change
                // settings, and leftovers in the state or log would spoil the comparison with the
                // reference.
                Bench bench(sg_io ? RELEASE_SG_IO : RELEASE_PACKET, PLUS_R);
                // The shell closes the descriptor in the child, then execs the program.
                std::vector<std::string> shell = {"-c",
                                                  std::string("exec \"$0\" \"$@\" ") + closing[fd]};
                // After -c and the script, sh takes the next word as $0 and the remaining ones as
                // "$@". The script's exec therefore starts the program with its arguments unsplit,
                // and the program takes the shell's place, so the status seen below is its own.
                for (const auto& word : st::target_command(st::discbrand_path()))
                    shell.push_back(word);
                shell.insert(shell.end(), full.begin(), full.end());
                auto r = st::run("/bin/sh", shell, bench.emu.env());
                std::string shown = args[0] + " " + args[1] + " with " + closing[fd] +
                                    (sg_io ? " (SG_IO)" : " (CDROM_SEND_PACKET)");
                EXPECT_TRUE(r.exited) << shown << ": " << st::describe(r);
                EXPECT_EQ(r.status, want.status) << shown;
                // Nothing is captured from a closed stdout. With stdin closed both texts must
                // match the reference in full, since neither condition for an empty text applies.
                EXPECT_EQ(r.out, fd == 1 ? "" : want.out) << shown;
                EXPECT_EQ(r.err, fd == 2 ? "" : want.err) << shown;
                // The whole log is compared here, not just the commands, so the uname, open and
                // close lines have to agree as well.
                EXPECT_EQ(bench.emu.log_lines(), normal.emu.log_lines()) << shown;
                EXPECT_EQ(state_of(bench), state_of(normal)) << shown;
            }
        }
    }
}

// Without CAP_SYS_RAWIO the kernel refuses the vendor commands with EPERM
// before they reach the drive; the reading commands still go through.
TEST(UnprivilegedCaller, IsToldThatTheVendorCommandsWereNotPermitted) {
    // BASIC keeps -unit at mode 01h for the set command, and an inquiry with -unit asks for both
    // settings, so both vendor opcodes, f9h and fah, are covered.
    const Params user = with(BASIC, {{"privileged", "no"}});
    const std::vector<Cdb> probe = {MODE_SENSE, CONFIG_HEADER, LIST_BASIC};
    for (bool sg_io : {true, false}) {
        std::vector<Cdb> set = probe;
        // The refused command still belongs in the expected list, because the program does issue
        // it and the log records the attempt.
        set.push_back(vendor_set(0x01, 0x01));
        expect_run("set", sg_io, {"-dvd-rom", "-unit"}, user,
                   {set, "",
                    "VENDOR_F9h[01h] failed with SK=0h/ASC=00h/ASCQ=00h\n"
                    "discbrand: Operation not permitted\n",
                    1});
        // With both queries refused the run ends with the general advice on stdout and status 1;
        // unlike the set command, it prints no reason on stderr.
        expect_run(
            "unit inquiry", sg_io, {"-inq", "-unit"}, user,
            {{MODE_SENSE, CONFIG_HEADER, LIST_BASIC, QUERY_RW, QUERY_R}, UNIT_UNKNOWN, "", 1});
        expect_run("medium inquiry", sg_io, {"-inq"}, user,
                   {{CONFIG_HEADER, LIST_BASIC, READ_STRUCTURE}, MEDIUM_92, "", 0});
    }

    // The same through a real drop of privileges, the model following the caller.
    if (!st::root_skip_reason().empty())
        GTEST_SKIP() << st::root_skip_reason();
    // With "auto" in place of "no", the emulated refusal depends on who runs the program, so it
    // results here from the change of user below and not from a fixed setting.
    Bench bench(RELEASE_SG_IO, with(BASIC, {{"privileged", "auto"}}));
    auto env = bench.emu.env();
    // The dropped process writes the call log there.
    ASSERT_EQ(::chmod(bench.dir.path().c_str(), 01777), 0);
    st::ProcessOptions o;
    o.program = st::discbrand_path();
    o.argv = {st::discbrand_path(), "-dvd-rom", "-unit", "/dev/dvd"};
    o.env = env;
    // The process must not stay root, or the vendor command would be let through and the error
    // text below would not appear.
    o.uid = 65534;
    o.gid = 65534;
    auto r = st::run_process(o);
    EXPECT_EQ(r.err,
              "VENDOR_F9h[01h] failed with SK=0h/ASC=00h/ASCQ=00h\n"
              "discbrand: Operation not permitted\n")
        << st::describe(r);
    EXPECT_EQ(r.status, 1);
    std::vector<Cdb> sent = probe;
    sent.push_back(vendor_set(0x01, 0x01));
    EXPECT_EQ(bench.commands(), expected_lines(sent, true)) << bench.emu.log();
}

TEST(InterfaceChoice, FollowsTheKernelRelease) {
    // Applies the byte comparison of release_selects_sg_io through the whole program, with the
    // release coming from the emulated uname. "2.5.5" selects SG_IO and "2.5.100" does not,
    // because the fifth byte decides: '5' is above '4' and '1' is below.
    const std::pair<const char*, bool> releases[] = {
        {"2.4.20", false}, {"2.5.42", false},      {"2.5.43", true},   {"2.6.8", true},
        {"3.2.0", true},   {"2.5.5", true},        {"2.5.100", false}, {"2.5.43-pre1", true},
        {"10.0", false},   {"6.12.0-amd64", true},
    };
    for (const auto& [release, sg_io] : releases) {
        Bench bench(release, PLUS_R);
        auto r = bench.run({"-inq", "/dev/dvd"});
        EXPECT_EQ(r.status, 0) << release << ": " << st::describe(r);
        // The same three blocks are expected whichever interface is chosen; only their form in the
        // log differs, so a wrong choice already fails on the first word of the line.
        EXPECT_EQ(bench.commands(),
                  expected_lines({CONFIG_HEADER, LIST_PLUS_R, READ_STRUCTURE}, sg_io))
            << release;
    }
}

TEST(Settings, TheSetCommandChangesWhatTheDriveKeeps) {
    // The four runs share one Bench and build on each other, so their order matters.
    Bench bench(RELEASE_SG_IO, PLUS_R);
    EXPECT_EQ(bench.run({"-dvd-rom", "-unit+r", "/dev/dvd"}).out,
              "The unit will brand DVD+R media as DVD-ROM\n");
    EXPECT_EQ(bench.run({"-dvd-rom", "-media", "/dev/dvd"}).status, 0);
    // The first run left 01h in the DVD+R setting and the second left 01h on the medium. The
    // DVD+RW setting still reads 92h, since neither run addressed it.
    EXPECT_EQ(st::read_file(bench.dir.file("state")),
              "medium_book_type=0x01\nunit_dvd_plus_rw=0x92\nunit_dvd_plus_r=0x01\n");
    // The inquiries are separate processes, so what they report can come only from the state the
    // drive has kept.
    EXPECT_EQ(bench.run({"-inq", "-unit", "/dev/dvd"}).out,
              "The unit will format DVD+RW media as DVD+RW\nThe unit will brand DVD+R media as "
              "DVD-ROM\n");
    EXPECT_EQ(bench.run({"-inq", "/dev/dvd"}).out,
              "Current media Book Type Field is 01h: DVD-ROM specification [revision 1]\n");
}

std::string usage(const std::string& program) {
    // program stands for argv[0] as the process received it, which need not be the path of the
    // executable.
    return "Usage: " + program +
           " [-dvd-rom-spec|-dvd+rw-spec|-dvd+r-spec|-inq] \\\n"
           "       [-media|-unit|-unit+rw|-unit+r] /dev/cdrom\n";
}

TEST(CommandLine, IncompleteRequestsGetTheUsageTextAndTouchNothing) {
    // Each list lacks at least one of book type, mode and device. "-inq" alone lacks just the
    // device, since it sets the other two. With "-dvd-rom -u /dev/dvd" the "-u" is taken as a
    // device path and then replaced, so no mode is left; with "-dvd-r -media" the "-dvd-r" is the
    // device and no book type is given.
    const std::vector<std::vector<std::string>> incomplete = {
        {},       {"/dev/dvd"},           {"-dvd+rw", "/dev/dvd"},        {"-media", "/dev/dvd"},
        {"-inq"}, {"-dvd-rom", "-media"}, {"-dvd-rom", "-u", "/dev/dvd"}, {"-dvd-r", "-media"},
    };
    for (const auto& args : incomplete) {
        Bench bench(RELEASE_SG_IO, PLUS_R);
        auto r = bench.run(args);
        std::string shown;
        for (const auto& a : args)
            shown += a + " ";
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_EQ(r.err, usage(st::discbrand_path())) << shown;
        EXPECT_EQ(r.status, 1) << shown;
        EXPECT_TRUE(bench.commands().empty()) << shown;
        // This asks for more than an empty command list: the request is judged before the device
        // is touched, so not even an open may appear.
        EXPECT_EQ(bench.emu.log().find("open /dev/dvd"), std::string::npos) << shown;
    }
    st::ProcessOptions named;
    named.program = st::discbrand_path();
    // An argument list of just a name is an incomplete request, so the usage text comes out and
    // shows which name it was built from.
    named.argv = {"dvd+rw-booktype-tool"};
    auto r = st::run_process(named);
    EXPECT_EQ(r.err, usage("dvd+rw-booktype-tool"));
}

TEST(CommandLine, TheLastPlainArgumentIsTheDevice) {
    Bench bench(RELEASE_SG_IO, PLUS_R);
    // Each plain argument overwrites the one before it and the device is opened only after
    // parsing, so the first path is not tried and the run succeeds on the second.
    auto r = bench.run({"-inq", "/dev/elsewhere", "/dev/dvd"});
    EXPECT_EQ(r.status, 0) << st::describe(r);
    // "-dvd-r" matches no prefix in the argument table and is used as a relative path. The test
    // counts on there being no file of that name in the working directory.
    r = bench.run({"-inq", "-dvd-r"});
    EXPECT_EQ(r.err, "-dvd-r: unable to open: No such file or directory\n");
    EXPECT_EQ(r.status, 1);
}

TEST(Open, RefusesWhatIsNotABlockDevice) {
    st::TempDir dir;
    st::write_file(dir.file("image"), "not a drive");
    // These runs use real nodes without the emulation: a regular file, a directory and a character
    // device.
    for (const std::string& path : {dir.file("image"), dir.path(), std::string("/dev/null")}) {
        auto r = st::run(st::discbrand_path(), {"-inq", path});
        EXPECT_EQ(r.out, "") << path;
        // The ending is the C library's text for ENOTBLK, the errno that associate leaves for such
        // a node.
        EXPECT_EQ(r.err, path + ": unable to open: Block device required\n") << path;
        EXPECT_EQ(r.status, 1) << path;
    }
    auto r = st::run(st::discbrand_path(), {"-dvd-rom", "-unit", dir.file("absent")});
    EXPECT_EQ(r.err, dir.file("absent") + ": unable to open: No such file or directory\n");
    EXPECT_EQ(r.status, 1);

    // The same nodes emulated, to see that the descriptor opened on the way is closed.
    const std::pair<const char*, const char*> nodes[] = {
        {"file", "Block device required"},
        {"dir", "Block device required"},
        {"char", "Block device required"},
    };
    for (const auto& [node, text] : nodes) {
        Bench bench(RELEASE_SG_IO, {{"node", node}});
        r = bench.run({"-inq", "/dev/dvd"});
        EXPECT_EQ(r.err, std::string("/dev/dvd: unable to open: ") + text + "\n") << node;
        EXPECT_EQ(r.status, 1) << node;
        // The full log is compared to show three things at once: the node is opened read-only and
        // non-blocking, no command is sent to it, and its descriptor is closed.
        EXPECT_EQ(
            bench.emu.log_lines(),
            (std::vector<std::string>{"uname release=2.6.8",
                                      "open /dev/dvd flags=O_RDONLY|O_NONBLOCK", "close /dev/dvd"}))
            << node;
    }
    // Here the open succeeds and the fstat after it fails. There is a descriptor to close, and the
    // message has to carry the error of fstat.
    Bench broken(RELEASE_PACKET, {{"fstat_errno", "EIO"}});
    r = broken.run({"-inq", "/dev/dvd"});
    EXPECT_EQ(r.err, "/dev/dvd: unable to open: Input/output error\n");
    EXPECT_EQ(broken.emu.log_lines().back(), "close /dev/dvd");
    // Here the open itself fails, so there is no descriptor to close, and only the text and the
    // status are checked.
    Bench locked(RELEASE_PACKET, {{"open_errno", "EACCES"}});
    r = locked.run({"-inq", "/dev/dvd"});
    EXPECT_EQ(r.err, "/dev/dvd: unable to open: Permission denied\n");
    EXPECT_EQ(r.status, 1);
}

}  // namespace
