// SPDX-License-Identifier: GPL-2.0-or-later
// Every packet command of a road made to fail in turn, three ways (CHECK
// CONDITION with sense data, a host adapter error, the ioctl itself failing),
// under both kernel interfaces: each failure gives its message and status, no
// command follows it (only the second unit query follows a failed first one,
// by design), and the drive's settings change only when the set command went
// through.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "build_paths.h"
#include "emulation.h"
#include "files.h"
#include "process.h"

namespace st = sysforge::testing;

namespace {

enum class Kind { SENSE, HOST, IOCTL };

const char* kind_name(Kind k) {
    return k == Kind::SENSE ? "sense" : k == Kind::HOST ? "host" : "ioctl";
}

// The drive model's way of saying how a command fails.
std::string failure_of(Kind k) {
    return k == Kind::SENSE ? "3/11/05" : k == Kind::HOST ? "host" : "errno=EPERM";
}

// What a command's failure message shows: the sense bytes; or, when the drive
// sent none, zeros and a second line with the reason.
std::string failed_with(Kind k, bool sg_io) {
    if (k == Kind::SENSE)
        return "SK=3h/ASC=11h/ASCQ=05h\n";
    if (k == Kind::IOCTL)
        return "SK=0h/ASC=00h/ASCQ=00h\ndiscbrand: Operation not permitted\n";
    return sg_io ? "SK=0h/ASC=00h/ASCQ=00h\n"
                   "discbrand: host adapter: internal error (DID_ERROR), host status 07h\n"
                 : "SK=0h/ASC=00h/ASCQ=00h\ndiscbrand: Input/output error\n";
}

struct Outcome {
    std::string out, err;
    int status;
    bool later_commands_sent;  // the road goes on after this failure
};

using Expect = Outcome (*)(Kind, bool sg_io);

const std::string RICOH_REFUSAL =
    "This program addresses units of RICOH design.\n/dev/dvd doesn't appear to be one. Exiting.\n";

Outcome mode_sense_fails(Kind, bool) {
    return {"", RICOH_REFUSAL, 1, false};
}
Outcome header_fails(Kind k, bool sg_io) {
    if (k == Kind::SENSE)
        return {"", "GET CONFIGURATION failed with " + failed_with(k, sg_io), 1, false};
    return {"",
            std::string("Unable to ioctl: ") +
                (k == Kind::HOST ? "Input/output error" : "Operation not permitted") + "\n",
            1, false};
}
Outcome list_fails(Kind k, bool sg_io) {
    return {"", "GET CONFIGURATION failed with " + failed_with(k, sg_io), 1, false};
}
Outcome media_set_fails(Kind k, bool sg_io) {
    return {"", "VENDOR_F9h[06h] failed with " + failed_with(k, sg_io), 1, false};
}
Outcome unit_set_fails(Kind k, bool sg_io) {
    return {"", "VENDOR_F9h[01h] failed with " + failed_with(k, sg_io), 1, false};
}
Outcome plus_r_set_fails(Kind k, bool sg_io) {
    return {"", "VENDOR_F9h[14h] failed with " + failed_with(k, sg_io), 1, false};
}
// The set went through, but nothing tells what the drive now does.
Outcome only_query_fails(Kind, bool) {
    return {
        "Unable to determine unit settings. Default settings vary from\n"
        "firmware to firmware. Set explicitely to be certain.\n",
        "", 1, false};
}
Outcome structure_fails(Kind k, bool sg_io) {
    return {"", "READ DVD STRUCTURE failed with " + failed_with(k, sg_io), 1, false};
}
Outcome rw_query_fails(Kind, bool) {
    return {"The unit will brand DVD+R media as DVD+R\n", "", 0, true};
}
Outcome r_query_fails(Kind, bool) {
    return {"The unit will format DVD+RW media as DVD+RW\n", "", 0, false};
}

struct Step {
    const char* key;  // the command as the model names it: opcode, byte 1, "#N"
    Expect expect;
};

struct Road {
    const char* name;
    std::vector<std::string> args;
    std::string profiles;  // the drive's profile list
    std::vector<Step> steps;
};

const Road roads[] = {
    {"set_the_medium",
     {"-dvd-rom", "-media"},
     "0x1b,0x1a,0x10",
     {{"5a", mode_sense_fails},
      {"46#1", header_fails},
      {"46#2", list_fails},
      {"f9", media_set_fails},
      {"ad", structure_fails}}},
    {"set_the_unit",
     {"-dvd-rom", "-unit"},
     "0x1a,0x10",
     {{"5a", mode_sense_fails},
      {"46#1", header_fails},
      {"46#2", list_fails},
      {"f9", unit_set_fails}}},
    {"set_the_unit_for_dvd_plus_r",
     {"-dvd-rom", "-unit+r"},
     "0x1b,0x1a,0x10",
     {{"5a", mode_sense_fails},
      {"46#1", header_fails},
      {"46#2", list_fails},
      {"f9", plus_r_set_fails},
      {"fa10", only_query_fails}}},
    {"inquire_the_medium",
     {"-inq"},
     "0x1b,0x1a,0x10",
     {{"46#1", header_fails}, {"46#2", list_fails}, {"ad", structure_fails}}},
    {"inquire_the_unit",
     {"-inq", "-unit"},
     "0x1b,0x1a,0x10",
     {{"5a", mode_sense_fails},
      {"46#1", header_fails},
      {"46#2", list_fails},
      {"fa00", rw_query_fails},
      {"fa10", r_query_fails}}},
};

struct FaultCase {
    const Road* road;
    std::size_t step;  // 0-based
    Kind kind;
    bool sg_io;
};

std::vector<FaultCase> fault_cases() {
    std::vector<FaultCase> out;
    for (const Road& road : roads)
        for (std::size_t i = 0; i < road.steps.size(); ++i)
            for (Kind k : {Kind::SENSE, Kind::HOST, Kind::IOCTL})
                for (bool sg_io : {true, false})
                    out.push_back({&road, i, k, sg_io});
    return out;
}

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.road->name << ", " << c.road->steps[c.step].key << " fails (" << kind_name(c.kind)
        << "), " << (c.sg_io ? "SG_IO" : "CDROM_SEND_PACKET");
}

// The commands the log shows, named as the steps name them ("46", "fa10").
std::vector<std::string> commands_sent(const st::Emulation& emu) {
    std::vector<std::string> out;
    for (const auto& line : emu.log_lines()) {
        if (line.rfind("SG_IO ", 0) != 0 && line.rfind("CDROM_SEND_PACKET ", 0) != 0)
            continue;
        auto at = line.find("cdb=[");
        if (at == std::string::npos)
            continue;
        std::string opcode = line.substr(at + 5, 2);
        out.push_back(opcode == "fa" ? opcode + line.substr(at + 8, 2) : opcode);
    }
    return out;
}

std::string step_command(const char* key) {
    std::string k = key;
    return k.substr(0, k.find('#'));
}

const std::string SETTINGS = "medium_book_type=0x92\nunit_dvd_plus_rw=0x92\nunit_dvd_plus_r=0xa1\n";

class CommandFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(CommandFault, GivesItsMessageAndSendsNothingAfterIt) {
    const FaultCase& c = GetParam();
    const Road& road = *c.road;
    const Step& step = road.steps[c.step];
    st::TempDir dir;
    st::Emulation emu(dir.path());
    emu.add_line(std::string("uname release=") + (c.sg_io ? "2.6.8" : "2.4.20"));
    st::write_file(dir.file("state"), SETTINGS);
    emu.add_device("/dev/dvd", "drive",
                   {{"state", dir.file("state")},
                    {"profiles", road.profiles},
                    {"fail", std::string(step.key) + ":" + failure_of(c.kind)}});
    std::vector<std::string> args = road.args;
    args.push_back("/dev/dvd");
    st::ProcessResult r = st::run(st::discbrand_path(), args, emu.env());

    Outcome want = step.expect(c.kind, c.sg_io);
    EXPECT_TRUE(r.exited) << st::describe(r);
    EXPECT_EQ(r.out, want.out);
    EXPECT_EQ(r.err, want.err);
    EXPECT_EQ(r.status, want.status);

    std::vector<std::string> sent;
    std::size_t last = want.later_commands_sent ? road.steps.size() : c.step + 1;
    for (std::size_t i = 0; i < last; ++i)
        sent.push_back(step_command(road.steps[i].key));
    EXPECT_EQ(commands_sent(emu), sent) << emu.log();
    auto lines = emu.log_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "close /dev/dvd");

    // The drive keeps a new setting only when the set command itself succeeded.
    bool set_done = false;
    for (std::size_t i = 0; i < c.step; ++i)
        set_done = set_done || step_command(road.steps[i].key) == "f9";
    if (set_done)
        EXPECT_NE(st::read_file(dir.file("state")), SETTINGS);
    else
        EXPECT_EQ(st::read_file(dir.file("state")), SETTINGS);
}

INSTANTIATE_TEST_SUITE_P(EveryCommand, CommandFault, ::testing::ValuesIn(fault_cases()),
                         [](const auto& info) {
                             const FaultCase& c = info.param;
                             std::string key = c.road->steps[c.step].key;
                             std::replace(key.begin(), key.end(), '#', '_');
                             return std::string(c.road->name) + "_" + key + "_" +
                                    kind_name(c.kind) + (c.sg_io ? "_sg_io" : "_send_packet");
                         });

}  // namespace
