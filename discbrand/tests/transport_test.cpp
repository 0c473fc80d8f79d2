// SPDX-License-Identifier: GPL-2.0-or-later
// PacketCommand::transport alone, run in a small program under the emulated
// drive: the result value and the errno it leaves under each interface.
#include <string>

#include <gtest/gtest.h>

#include "emulation.h"
#include "files.h"
#include "process.h"

namespace st = sysforge::testing;

namespace {

// Runs the probe against an emulated drive and returns its standard output. The release decides
// the interface: the tests below expect SG_IO with 2.6.8 and CDROM_SEND_PACKET with 2.4.20. The
// default command carries 06 in byte 8, matching the length of 6 given to the probe.
std::string transport(const std::string& release, const std::string& fail,
                      const std::string& cdb = "fa000000000000000600") {
    st::TempDir dir;
    st::Emulation emu(dir.path());
    emu.add_line("uname release=" + release);
    emu.add_device("/dev/dvd", "drive", {{"fail", fail}, {"state", dir.file("state")}});
    auto r = st::run(TRANSPORT_PROBE_PATH, {"/dev/dvd", "read", "6", cdb}, emu.env());
    // The probe exits with 0 even when the command fails, so another status means it never got as
    // far as reporting.
    EXPECT_TRUE(r.exited && r.status == 0) << st::describe(r);
    return r.out;
}

TEST(Transport, ResultsAndErrnoUnderSgIo) {
    // Sense key, code and qualifier are packed into one number: 2/3a/00 becomes 0x23a00, which is
    // 145920. Failures that bring no sense data give -1. The qualifier can change errno too:
    // 5/21/00 and 5/21/02 differ. The last entry makes another opcode fail, so the fa command
    // succeeds.
    const std::pair<const char*, const char*> cases[] = {
        {"fa:2/3a/00", "result=145920 (0x23a00) errno=No medium found"},
        {"fa:5/21/00", "result=336128 (0x52100) errno=No space left on device"},
        {"fa:5/21/02", "result=336130 (0x52102) errno=Invalid argument"},
        {"fa:2/04/01", "result=132097 (0x20401) errno=Resource temporarily unavailable"},
        {"fa:5/20/00", "result=335872 (0x52000) errno=No such device"},
        {"fa:5/30/05", "result=339973 (0x53005) errno=Wrong medium type"},
        {"fa:3/11/05", "result=200965 (0x31105) errno=Input/output error"},
        {"fa:0/00/01", "result=1 (0x1) errno=Input/output error"},
        {"fa:host", "result=-1 (0xffffffff) errno=Input/output error"},
        {"fa:host=0x03", "result=-1 (0xffffffff) errno=Input/output error"},
        {"fa:driver=0x06", "result=-1 (0xffffffff) errno=Input/output error"},
        {"fa:status=0x08", "result=-1 (0xffffffff) errno=Input/output error"},
        {"fa:nosense", "result=-1 (0xffffffff) errno=Input/output error"},
        {"fa:errno=EPERM", "result=-1 (0xffffffff) errno=Operation not permitted"},
        {"46:5/24/00", "result=0 (0) errno=-"},
    };
    // The whole output is compared, so an extra line from the probe also fails the case.
    for (const auto& [fail, seen] : cases)
        EXPECT_EQ(transport("2.6.8", fail), "SG_IO " + std::string(seen) + "\n") << fail;
}

// The result is still packed from the sense data, so 5/21/00 gives 0x52100 under both interfaces
// and only errno differs.
TEST(Transport, ResultsAndErrnoUnderTheCdromDriver) {
    // No refinement here: errno stays what the driver set.
    const std::pair<const char*, const char*> cases[] = {
        {"fa:2/3a/00", "result=145920 (0x23a00) errno=Input/output error"},
        {"fa:5/21/00", "result=336128 (0x52100) errno=Input/output error"},
        {"fa:host", "result=-1 (0xffffffff) errno=Input/output error"},
        {"fa:status=0x08", "result=-1 (0xffffffff) errno=Input/output error"},
        {"fa:nosense", "result=-1 (0xffffffff) errno=Input/output error"},
        {"fa:errno=EPERM", "result=-1 (0xffffffff) errno=Operation not permitted"},
        {"46:5/24/00", "result=0 (0) errno=-"},
    };
    for (const auto& [fail, seen] : cases)
        EXPECT_EQ(transport("2.4.20", fail), "CDROM_SEND_PACKET " + std::string(seen) + "\n")
            << fail;
}

}  // namespace
