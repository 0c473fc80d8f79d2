// SPDX-License-Identifier: GPL-2.0-or-later
// The serial-port model, checked in raw bytes at the kernel ABI's offsets.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "emulation.h"
#include "files.h"
#include "process.h"

namespace st = sysforge::testing;

namespace {

std::string le(std::uint64_t value, int width) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < width; ++i) {
        auto b = static_cast<unsigned>((value >> (8 * i)) & 0xff);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string repeat(const std::string& hex, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += hex;
    return out;
}

// The 72-byte x86-64 serial_struct: offsets 0-43 as on i386, then padding and
// iomem_base at 48 and the rest.
std::string serial_bytes(int type, int line, unsigned port, int irq, int flags, int fifo,
                         int divisor, int baud_base, unsigned close_delay, unsigned closing_wait,
                         const std::string& rest) {
    return le(static_cast<std::uint32_t>(type), 4) + le(static_cast<std::uint32_t>(line), 4) +
           le(port, 4) + le(static_cast<std::uint32_t>(irq), 4) +
           le(static_cast<std::uint32_t>(flags), 4) + le(static_cast<std::uint32_t>(fifo), 4) +
           le(static_cast<std::uint32_t>(divisor), 4) +
           le(static_cast<std::uint32_t>(baud_base), 4) + le(close_delay, 2) + "0102" + le(7, 4) +
           le(closing_wait, 2) + le(9, 2) + rest;
}

using Params = std::map<std::string, std::string>;

struct Fixture {
    st::TempDir dir;
    st::Emulation emu{dir.path()};
    std::string state = dir.file("port.state");

    explicit Fixture(const std::map<std::string, std::string>& params = {}) {
        auto p = params;
        p["state"] = state;
        emu.add_device("/dev/ttyS5", "serial", p);
    }
    st::ProcessResult probe(std::vector<std::string> args) {
        args.insert(args.begin(), {"open", "/dev/ttyS5", "serial"});
        return st::run(PROBE_PATH, args, emu.env());
    }
};

const std::string rest = "a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbc";

TEST(SerialModel, IsACharacterDeviceAndAnswersTheSerialRecordByOffset) {
    Fixture f(Params{{"rdev", "4:69"}});
    st::write_file(f.state,
                   "type=4\nline=5\nport=0x3f8\nirq=4\nflags=0x2004\nxmit_fifo_size=16\n"
                   "custom_divisor=-2\nbaud_base=115200\nclose_delay=50\nio_type=1\n"
                   "reserved_char=2\nhub6=7\nclosing_wait=3000\nclosing_wait2=9\n"
                   "serial_rest=" +
                       rest + "\n");
    // A buffer larger than the record: the bytes after 72 stay as they were.
    auto r = f.probe({"fstat", "ioctl", "0x541E", "80", repeat("ee", 80)});
    ASSERT_TRUE(r.exited && r.status == 0) << st::describe(r);
    std::string record = serial_bytes(4, 5, 0x3f8, 4, 0x2004, 16, -2, 115200, 50, 3000, rest);
    ASSERT_EQ(record.size(), 144u);
    EXPECT_EQ(r.out, "open ok\nfstat char 4:69\nioctl ok " + record + repeat("ee", 8) + "\n");
    auto log = f.emu.log_lines();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0], "open /dev/ttyS5 rw nonblock noctty");
    EXPECT_EQ(log[1], "ioctl /dev/ttyS5 TIOCGSERIAL");
}

TEST(SerialModel, KeepsWhatTheProgramSetAcrossRuns) {
    Fixture f;
    st::write_file(f.state, "");
    std::string record = serial_bytes(3, 1, 0x2f8, 3, 0x0010, 1, 12, 921600, 65535, 65535, rest);
    auto r = f.probe({"ioctl", "0x541F", "72", record});
    EXPECT_EQ(r.out, "open ok\nioctl ok " + record + "\n");
    std::string state = st::read_file(f.state);
    for (const char* field : {"type=3\n", "port=760\n", "irq=3\n", "flags=16\n",
                              "baud_base=921600\n", "close_delay=65535\n", "custom_divisor=12\n",
                              "closing_wait=65535\n", "hub6=7\n", "closing_wait2=9\n"})
        EXPECT_NE(state.find(field), std::string::npos) << field << " in\n" << state;
    EXPECT_NE(state.find("serial_rest=" + rest), std::string::npos) << state;
    // The set call's record is in the log, byte for byte.
    auto log = f.emu.log_lines();
    ASSERT_GE(log.size(), 2u);
    std::string spaced;
    for (size_t i = 0; i < record.size(); i += 2)
        spaced += (i ? " " : "") + record.substr(i, 2);
    EXPECT_EQ(log[1], "ioctl /dev/ttyS5 TIOCSSERIAL " + spaced);
    // A second run reads it back.
    r = f.probe({"ioctl", "0x541E", "72", ""});
    EXPECT_EQ(r.out, "open ok\nioctl ok " + record + "\n");
}

TEST(SerialModel, AutoconfiguresTheTypeAndWithAutoIrqTheInterrupt) {
    Fixture f(Params{{"autoconfig_type", "6"}, {"autoconfig_irq", "11"}});
    st::write_file(f.state, "type=0\nirq=3\nflags=0\n");
    auto r = f.probe({"ioctl0", "0x5453"});
    EXPECT_EQ(r.out, "open ok\nioctl0 ok\n");
    std::string state = "\n" + st::read_file(f.state);
    EXPECT_NE(state.find("\ntype=6\n"), std::string::npos) << state;
    EXPECT_NE(state.find("\nirq=3\n"), std::string::npos) << state;
    st::write_file(f.state, "type=0\nirq=3\nflags=128\n");
    f.probe({"ioctl0", "0x5453"});
    EXPECT_NE(st::read_file(f.state).find("irq=11\n"), std::string::npos);
}

TEST(SerialModel, MultiportRecordCarriesPaddingAndReserved) {
    Fixture f;
    std::string reserved = repeat("5a", 128);
    st::write_file(f.state,
                   "multiport.irq=9\nmultiport.port1=0x2c0\nmultiport.mask1=0xff\n"
                   "multiport.match1=0x12\nmultiport.pad1=abcd\nmultiport.port4=-1\n"
                   "multiport.port_monitor=0x2c8\nmultiport.reserved=" +
                       reserved + "\n");
    std::string record = le(9, 4) + le(0x2c0, 4) + "ff12abcd" + le(0, 4) + le(0, 4) + le(0, 4) +
                         le(0, 4) + le(0xffffffff, 4) + le(0, 4) + le(0x2c8, 4) + reserved;
    ASSERT_EQ(record.size(), 2 * 168u);
    auto r = f.probe({"ioctl", "0x545A", "168", ""});
    EXPECT_EQ(r.out, "open ok\nioctl ok " + record + "\n");
    std::string changed = record;
    changed.replace(8 * 2 + 0, 2, "0f");  // mask1
    r = f.probe({"ioctl", "0x545B", "168", changed, "ioctl", "0x545A", "168", ""});
    EXPECT_EQ(r.out, "open ok\nioctl ok " + changed + "\nioctl ok " + changed + "\n");
}

TEST(SerialModel, HayesEspOnlyWhereTheEspDriverRunsThePort) {
    Fixture plain;
    st::write_file(plain.state, "");
    auto r = plain.probe({"ioctl", "0x545E", "12", ""});
    EXPECT_EQ(r.out, "open ok\nioctl Inappropriate ioctl for device " + repeat("00", 12) + "\n");

    Fixture esp(Params{{"esp", "yes"}});
    st::write_file(esp.state,
                   "esp.flow_on=384\nesp.flow_off=-2\nesp.rx_trigger=256\nesp.tx_trigger=128\n"
                   "esp.pio_threshold=16\nesp.rx_timeout=200\nesp.dma_channel=-56\n");
    std::string record = le(384, 2) + le(0xfffe, 2) + le(256, 2) + le(128, 2) + le(16, 2) + "c8c8";
    r = esp.probe({"ioctl", "0x545E", "12", "", "ioctl", "0x545F", "12", repeat("01", 12)});
    EXPECT_EQ(r.out, "open ok\nioctl ok " + record + "\nioctl ok " + repeat("01", 12) + "\n");
    EXPECT_NE(st::read_file(esp.state).find("esp.flow_on=257\n"), std::string::npos);
}

TEST(SerialModel, WildInterruptsAndInjectedFailures) {
    Fixture f(Params{{"wild_mask", "0x80000018"},
                     {"fail", "TIOCSSERIAL:EPERM,0x5454:EIO:2,TIOCSERCONFIG:EBUSY"}});
    st::write_file(f.state, "type=4\n");
    auto r = f.probe({"ioctl",  "0x5455", "4",     "ffffffff", "ioctl", "0x5454", "4",  "",
                      "ioctl",  "0x5454", "4",     "",         "ioctl", "0x541F", "72", "",
                      "ioctl0", "0x5453", "ioctl", "0x5460",   "4",     ""});
    EXPECT_EQ(r.out,
              "open ok\nioctl ok ffffffff\nioctl ok 18000080\n"
              "ioctl Input/output error 00000000\n"
              "ioctl Operation not permitted " +
                  repeat("00", 72) +
                  "\n"
                  "ioctl0 Device or resource busy\n"
                  "ioctl Inappropriate ioctl for device 00000000\n");
    auto log = f.emu.log_lines();
    ASSERT_EQ(log.size(), 7u);
    EXPECT_EQ(log[1], "ioctl /dev/ttyS5 TIOCSERSWILD ff ff ff ff");
    EXPECT_EQ(log[3], "ioctl /dev/ttyS5 TIOCSERGWILD -> EIO");
    EXPECT_EQ(log[6], "ioctl /dev/ttyS5 unknown 0x5460 -> ENOTTY");
    // A failed set changes nothing.
    EXPECT_EQ(st::read_file(f.state).find("line="), std::string::npos);
    EXPECT_NE(st::read_file(f.state).find("wild=-1\n"), std::string::npos);
}

TEST(SerialModel, OpenCanBeRefused) {
    Fixture f(Params{{"open_errno", "EACCES"}});
    st::write_file(f.state, "");
    EXPECT_EQ(f.probe({}).out, "open Permission denied\n");
    EXPECT_EQ(f.emu.log_lines().at(0), "open /dev/ttyS5 rw nonblock noctty -> EACCES");
}

}  // namespace
