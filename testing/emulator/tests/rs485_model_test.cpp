// SPDX-License-Identifier: GPL-2.0-or-later
// The serial model's RS-485 record, checked in raw bytes at the kernel's
// offsets: what serial_core refuses, what it makes of what it takes, and the
// drivers that have no RS-485 at all.
#include <linux/serial.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "emulation.h"
#include "files.h"
#include "process.h"

namespace st = sysforge::testing;

namespace {

// The record: flags, the two delays (32 bits each, in the processor's order),
// the receive and destination addresses, then padding up to 32 bytes.
std::string rs485_hex(std::uint32_t flags, std::uint32_t before = 0, std::uint32_t after = 0,
                      std::uint8_t recv = 0, std::uint8_t dest = 0, std::uint8_t fill = 0) {
    unsigned char bytes[32];
    // The fill goes in first and the fields are laid over it, so it shows only in the padding,
    // bytes 14 to 31.
    std::memset(bytes, fill, sizeof bytes);
    // Copied in the processor's own byte order, as the kernel reads it: on a little-endian machine
    // flags of 3 become 03000000 in the text.
    std::memcpy(bytes, &flags, 4);
    std::memcpy(bytes + 4, &before, 4);
    std::memcpy(bytes + 8, &after, 4);
    bytes[12] = recv;
    bytes[13] = dest;
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Flags are joined with |: ENABLED | AFTER_SEND | RX_DURING_TX is 1 + 4 + 0x10 = 0x15.
constexpr std::uint32_t ENABLED = 1, ON_SEND = 2, AFTER_SEND = 4, RX_DURING_TX = 0x10,
                        TERMINATE = 0x20, ADDRB = 0x40, RECV = 0x80, DEST = 0x100;

// Decimal text, since the probe takes its request number as a word and converts it with base 0.
const std::string GET = std::to_string(TIOCGRS485);
const std::string SET = std::to_string(TIOCSRS485);
const char* const EINVAL_TEXT = "Invalid argument";
const char* const ENOTTY_TEXT = "Inappropriate ioctl for device";

// One emulated serial port with its own directory and state file. dir must stay the first member:
// emu and state are built from it, and members are built in the order they are declared and
// destroyed in reverse.
struct Port {
    st::TempDir dir;
    st::Emulation emu{dir.path()};
    std::string state = dir.file("port.state");

    using Params = std::map<std::string, std::string>;
    explicit Port(const Params& params, const std::string& start = "type=4\n") {
        auto p = params;
        p["state"] = state;
        emu.add_device("/dev/ttyAMA0", "serial", p);
        st::write_file(state, start);
    }
    // Each call starts a new process that opens the port first, so its output begins with the line
    // of that open. What lasts from one call to the next is what the state file keeps.
    st::ProcessResult probe(std::vector<std::string> args) {
        args.insert(args.begin(), {"open", "/dev/ttyAMA0", "serial"});
        return st::run(PROBE_PATH, args, emu.env());
    }
    // One set, then a get: what the set handed back and what the port holds.
    std::string set_then_get(const std::string& record) {
        // Both calls use one descriptor in one process. The empty HEX gives the get a zeroed
        // buffer, so any set bytes it shows come from the port.
        auto r = probe({"ioctl", SET, "32", record, "ioctl", GET, "32", ""});
        return r.out;
    }
};

TEST(Rs485Model, ARecordAtBootHasRtsOnSendAndIsOff) {
    Port pl011(Port::Params{{"rs485", "pl011"}});
    // The starting state has no rs485 lines, so the model supplies the record: RTS on send set,
    // enable clear, delays and addresses 0.
    EXPECT_EQ(pl011.probe({"ioctl", GET, "32", ""}).out,
              "open ok\nioctl ok " + rs485_hex(ON_SEND) + "\n");
    // A record stored is read back as stored, the addresses in bytes 12 and 13.
    Port dw(Port::Params{{"rs485", "dw"}},
            "type=4\nrs485.flags=0x1c7\nrs485.addr_recv=5\nrs485.addr_dest=9\n");
    // 0x1c7 is ENABLED, ON_SEND, AFTER_SEND, ADDRB, RECV and DEST together. Both RTS bits come
    // back, so a get does not apply the sanitising that a set does.
    EXPECT_EQ(dw.probe({"ioctl", GET, "32", ""}).out,
              "open ok\nioctl ok " + rs485_hex(0x1c7, 0, 0, 5, 9) + "\n");
}

// serial_core's sanitising, per driver: the record handed back, which the next
// get reads too.
TEST(Rs485Model, TheSerialCoreSanitisesWhatItTakes) {
    // The set sends asked, and kept must come back. With both RTS bits or neither, the result is
    // ON_SEND; AFTER_SEND alone stays. Delays count as unsigned: 4000000000 would be negative as a
    // signed 32-bit number and slip under the limit of 100. Without ENABLED the delays are zeroed
    // along with the flags.
    struct Case {
        const char* name;
        const char* driver;
        std::string asked;
        std::string kept;
    } cases[] = {
        {"kept whole", "pl011", rs485_hex(ENABLED | AFTER_SEND | RX_DURING_TX, 10, 20),
         rs485_hex(ENABLED | AFTER_SEND | RX_DURING_TX, 10, 20)},
        {"without enable all zero", "pl011", rs485_hex(AFTER_SEND | RX_DURING_TX, 10, 20),
         rs485_hex(0)},
        {"both RTS bits", "pl011", rs485_hex(ENABLED | ON_SEND | AFTER_SEND),
         rs485_hex(ENABLED | ON_SEND)},
        {"neither RTS bit", "pl011", rs485_hex(ENABLED), rs485_hex(ENABLED | ON_SEND)},
        {"termination dropped", "pl011", rs485_hex(ENABLED | ON_SEND | TERMINATE),
         rs485_hex(ENABLED | ON_SEND)},
        {"termination kept by em485", "em485", rs485_hex(ENABLED | ON_SEND | TERMINATE),
         rs485_hex(ENABLED | ON_SEND | TERMINATE)},
        {"delays clamped to 100", "pl011", rs485_hex(ENABLED | ON_SEND, 101, 4000000000u),
         rs485_hex(ENABLED | ON_SEND, 100, 100)},
        {"a delay of 100 kept", "em485", rs485_hex(ENABLED | ON_SEND, 100, 0),
         rs485_hex(ENABLED | ON_SEND, 100, 0)},
        {"no delays on dw", "dw", rs485_hex(ENABLED | ON_SEND, 5, 6), rs485_hex(ENABLED | ON_SEND)},
        {"addresses on dw", "dw", rs485_hex(ENABLED | ON_SEND | ADDRB | RECV | DEST, 0, 0, 7, 8),
         rs485_hex(ENABLED | ON_SEND | ADDRB | RECV | DEST, 0, 0, 7, 8)},
        {"padding cleared", "pl011", rs485_hex(ENABLED | ON_SEND, 1, 2, 0, 0, 0xff),
         rs485_hex(ENABLED | ON_SEND, 1, 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new port for each case keeps one record from showing through in the next.
        Port port(Port::Params{{"rs485", c.driver}});
        EXPECT_EQ(port.set_then_get(c.asked),
                  "open ok\nioctl ok " + c.kept + "\nioctl ok " + c.kept + "\n");
    }
}

TEST(Rs485Model, RefusedRecordsChangeNothing) {
    // Refusal has to come before sanitising: 0x200 without ENABLED would otherwise become an
    // all-zero record and be accepted. In the last case RECV covers address 3, but address 4 has
    // no DEST flag.
    struct Case {
        const char* name;
        const char* driver;
        std::string asked;
    } cases[] = {
        {"addressing on the PL011", "pl011", rs485_hex(ENABLED | ON_SEND | ADDRB)},
        {"an unknown bit", "em485", rs485_hex(ENABLED | ON_SEND | 0x8000)},
        {"an unknown bit without enable", "pl011", rs485_hex(0x200)},
        {"a receive address without addressing", "dw", rs485_hex(ENABLED | RECV, 0, 0, 3)},
        {"an address without its flag", "dw", rs485_hex(ENABLED | ADDRB | RECV, 0, 0, 3, 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Flags 0x13 (ENABLED, ON_SEND, RX_DURING_TX) with a delay of 7 match none of the records
        // asked for, so a set that took effect would show in the file.
        const std::string start = "type=4\nrs485.flags=0x13\nrs485.delay_rts_before_send=7\n";
        Port port(Port::Params{{"rs485", c.driver}}, start);
        auto r = port.probe({"ioctl", SET, "32", c.asked});
        EXPECT_EQ(r.out, "open ok\nioctl " + std::string(EINVAL_TEXT) + " " + c.asked + "\n");
        EXPECT_EQ(st::read_file(port.state), start);
    }
}

// The PC's 8250 reads as zeros and refuses a set before it copies the record
// in; a port of RS-485 hands EFAULT to a null record. Neither changes anything.
TEST(Rs485Model, DriversWithoutRs485AndTheNullRecord) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> params;
        std::string start;
        std::string get;   // the get's answer
        const char* null;  // the set's answer to a null record
        const char* set;   // and to a record
    } cases[] = {
        {"8250", {}, "type=4\n", "ok " + rs485_hex(0), ENOTTY_TEXT, ENOTTY_TEXT},
        {"8250 empty slot",
         {},
         "type=0\n",
         "Input/output error " + rs485_hex(0),
         "Input/output error",
         "Input/output error"},
        {"ftdi_sio",
         {{"driver", "ftdi_sio"}},
         "",
         std::string(ENOTTY_TEXT) + " " + rs485_hex(0),
         ENOTTY_TEXT,
         ENOTTY_TEXT},
        {"pl011",
         {{"rs485", "pl011"}},
         "type=4\n",
         "ok " + rs485_hex(ON_SEND),
         "Bad address",
         "ok"},
    };
    const std::string record = rs485_hex(ENABLED | ON_SEND);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Port port(c.params, c.start);
        auto r = port.probe({"ioctl", GET, "32", "", "ioctl0", SET});
        // A get that fails leaves the probe's zeroed buffer alone, which is why its expected text
        // still ends in 32 zero bytes.
        EXPECT_EQ(r.out, "open ok\nioctl " + c.get + "\nioctl0 " + c.null + "\n");
        EXPECT_EQ(st::read_file(port.state), c.start);
        // Has to follow the state check above, because on the pl011 row this set succeeds and may
        // change the file.
        r = port.probe({"ioctl", SET, "32", record});
        EXPECT_EQ(r.out, "open ok\nioctl " + std::string(c.set) + " " + record + "\n");
    }
}

// RS-485 and the serial record are two records: a set of one leaves the other.
TEST(Rs485Model, TheSerialRecordAndTheRs485RecordAreApart) {
    Port port(Port::Params{{"rs485", "pl011"}}, "type=4\nport=0x3f8\nirq=4\nbaud_base=115200\n");
    serial_struct serial{};
    // These four repeat the starting state; close_delay is the one value set here that the state
    // does not mention.
    serial.type = 4;
    serial.port = 0x3f8;
    serial.irq = 4;
    serial.baud_base = 115200;
    serial.close_delay = 20;
    std::string serial_hex;
    for (size_t i = 0; i < sizeof serial; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", reinterpret_cast<unsigned char*>(&serial)[i]);
        serial_hex += two;
    }
    const std::string size = std::to_string(sizeof serial);
    const std::string rs485 = rs485_hex(ENABLED | AFTER_SEND, 3, 4);
    // The serial set stands between the RS-485 set and get, so if it disturbed the RS-485 record
    // the last answer would show it.
    auto r = port.probe({"ioctl", SET, "32", rs485, "ioctl", std::to_string(TIOCSSERIAL), size,
                         serial_hex, "ioctl", GET, "32", ""});
    EXPECT_EQ(r.out, "open ok\nioctl ok " + rs485 + "\nioctl ok " + serial_hex + "\nioctl ok " +
                         rs485 + "\n");
    std::string state = st::read_file(port.state);
    EXPECT_NE(state.find("close_delay=20\n"), std::string::npos) << state;
    // Flags 5 is ENABLED (1) plus AFTER_SEND (4), and the first delay is the 3 sent above.
    EXPECT_NE(state.find("rs485.flags=5\nrs485.delay_rts_before_send=3\n"), std::string::npos)
        << state;
}

TEST(Rs485Model, AnRs485SetOnAUsbAdapterIsAConfigurationError) {
    Port port(Port::Params{{"driver", "ftdi_sio"}, {"rs485", "pl011"}}, "");
    // With no words of its own the probe only opens the port; the run must still fail and name the
    // rs485= setting.
    auto r = port.probe({});
    EXPECT_FALSE(r.exited && r.status == 0) << st::describe(r);
    EXPECT_NE(r.err.find("rs485="), std::string::npos) << st::describe(r);
}

}  // namespace
