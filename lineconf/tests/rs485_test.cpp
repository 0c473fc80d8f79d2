// SPDX-License-Identifier: GPL-2.0-or-later
// RS-485 end to end on the emulated serial core: each word, what the core's
// sanitising leaves and how the read-back names it, the drivers without an
// RS-485 mode, refusals, the reports, and -G giving the record back.
#include <linux/serial.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "emulated_port.h"
#include "files.h"
#include "process.h"

namespace lineconf_tests {
namespace {

// Drives RS-485 words through lineconf on emulated ports and checks the record left in the port's
// state, the messages and the requests made. rs485_port() builds a port whose start fields carry
// the prefix rs485., rs485_fields() reads them back without it, and record() writes the expected
// map in that bare form, so the two compare directly. Changes that succeed print nothing; one that
// the driver alters or refuses ends with status 1. Where nothing may change, the tests compare the
// state file's whole text before and after.
const std::string DEV = "/dev/ttyS7";

// A port whose driver has RS-485 (the set named, as the emulator knows them),
// its record as given.
EmulatedPort rs485_port(const char* driver, const Fields& record = {},
                        const char* privileged = "yes") {
    // insert adds new keys and leaves a key that is already there as it was, so record can extend
    // the standard fields but not override them.
    Fields start = standard_port();
    start.insert(record.begin(), record.end());
    // The driver name decides what the emulated core keeps. In the cases below em485 holds
    // terminate_bus and delays, pl011 drops terminate_bus and clamps a delay to 100, and dw has no
    // delays but takes addresses.
    return EmulatedPort(start, {{"rs485", driver}, {"privileged", privileged}});
}

// rfind from position 0 matches at the start of the key alone, and substr(6) removes the six
// characters of the prefix. So rs485.flags comes out as flags, while the serial record's own flags
// entry is passed over. Padding is left out because record() has no entry for it.
Fields rs485_fields(const EmulatedPort& port) {
    Fields out;
    for (const auto& [k, v] : port.state())
        if (k.rfind("rs485.", 0) == 0 && k != "rs485.padding")
            out[k.substr(6)] = v;
    return out;
}

// flags, delay before, delay after, as the state file holds them.
Fields record(unsigned flags, unsigned before = 0, unsigned after = 0) {
    // All five keys are written even when zero, because two maps with different keys are unequal.
    // Numbers become decimal text, as in the state file.
    return {{"flags", std::to_string(flags)},
            {"delay_rts_before_send", std::to_string(before)},
            {"delay_rts_after_send", std::to_string(after)},
            {"addr_recv", "0"},
            {"addr_dest", "0"}};
}

// Works on its own copy of the words, so the rows of the case tables stay as they are.
std::vector<std::string> with_device(std::vector<std::string> words) {
    words.insert(words.begin(), DEV);
    return words;
}

constexpr unsigned ON = SER_RS485_ENABLED, ON_SEND = SER_RS485_RTS_ON_SEND,
                   AFTER = SER_RS485_RTS_AFTER_SEND, RX = SER_RS485_RX_DURING_TX,
                   TERM = SER_RS485_TERMINATE_BUS;

// Each word on a driver that keeps all of it, from the record at boot
// (rts_on_send, off) or from one that is on.
TEST(Rs485, EachWordSetsItsField) {
    // The key has its prefix here because this is start state; the held column uses the bare keys
    // of record().
    const Fields on_record = {{"rs485.flags", std::to_string(ON | ON_SEND)}};
    // from_on picks the start record. A flag or delay given alone starts from one that is on,
    // because a record that is off loses its other fields.
    struct Case {
        std::vector<std::string> words;
        bool from_on;
        Fields held;
    } cases[] = {
        {{"rs485"}, false, record(ON | ON_SEND)},
        {{"RS485"}, false, record(ON | ON_SEND)},
        {{"^rs485"}, true, record(0)},
        {{"rs485", "rts_after_send", "^rts_on_send"}, false, record(ON | AFTER)},
        {{"rx_during_tx"}, true, record(ON | ON_SEND | RX)},
        {{"terminate_bus"}, true, record(ON | ON_SEND | TERM)},
        {{"delay_rts_before_send", "10"}, true, record(ON | ON_SEND, 10)},
        {{"delay_rts_after_send", "0x20"}, true, record(ON | ON_SEND, 0, 32)},
        {{"delay_rts_before_send", "100", "delay_rts_after_send", "100"},
         true,
         record(ON | ON_SEND, 100, 100)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        EmulatedPort port = rs485_port("em485", c.from_on ? on_record : Fields{});
        // Silence and status 0 also mean that the read-back agreed: a value the driver had altered
        // would be named on standard error.
        expect_result(port.run(with_device(c.words)), 0, "", "");
        // The whole record is compared, so a word that disturbs another field fails too. The delay
        // given as 0x20 must be held as 32, and ^rs485 must leave flags of 0, with the RTS bit
        // gone as well as the enabling one.
        EXPECT_EQ(rs485_fields(port), c.held);
        // The serial record is left alone.
        EXPECT_EQ(port.field("flags"), "0");
    }
}

// One read, one set and its read-back, then the serial record: the words of the RS-485 record
// and of the serial record combine on one line.
TEST(Rs485, OneReadAndOneSetBeforeTheSerialRecord) {
    EmulatedPort port = rs485_port("pl011");
    // RS-485 words stand before, between and after low_latency and divisor 20, yet each record may
    // be set just once.
    expect_result(
        port.run(with_device({"low_latency", "rs485", "delay_rts_before_send", "5",
                              "rts_after_send", "^rts_on_send", "divisor", "20", "rx_during_tx"})),
        0, "", "");
    EXPECT_EQ(rs485_fields(port), record(ON | AFTER | RX, 5));
    EXPECT_EQ(port.field("flags"), std::to_string(ASYNC_LOW_LATENCY));
    EXPECT_EQ(port.field("custom_divisor"), "20");
    std::vector<std::string> calls;
    // Keeps the request's name and cuts what follows, such as null -> EFAULT. In a line without a
    // blank find gives npos, and substr then returns the line whole.
    for (const auto& line : port.ioctls())
        calls.push_back(line.substr(0, line.find(' ')));
    // In order: read the serial record, ask for RS-485 with a null set, read its record, set it,
    // read it back, set the serial record, read that back. A serial set that is refused therefore
    // finds the RS-485 record already written, which is why it has to be put back.
    EXPECT_EQ(calls,
              (std::vector<std::string>{"TIOCGSERIAL", "TIOCSRS485", "TIOCGRS485", "TIOCSRS485",
                                        "TIOCGRS485", "TIOCSSERIAL", "TIOCGSERIAL"}));
    // EFAULT is the answer of a driver that has the mode: it got as far as copying the record from
    // the null pointer. A driver without the mode answers ENOTTY.
    EXPECT_EQ(port.ioctls().at(1), "TIOCSRS485 null -> EFAULT");
}

// What the serial core does not keep, named in the read-back's own form.
TEST(Rs485, TheSanitisedFieldsAreNamed) {
    const Fields on_record = {{"rs485.flags", std::to_string(ON | ON_SEND)}};
    // err is the part of the message after the fixed words: what was asked for, then what the
    // driver holds. held is the record after the driver's changes.
    struct Case {
        const char* name;
        const char* driver;
        std::vector<std::string> words;
        std::string err;
        Fields held;
    } cases[] = {
        {"terminate_bus dropped by the PL011",
         "pl011",
         {"rs485", "terminate_bus"},
         "RS-485 flags terminate_bus; it holds ^terminate_bus",
         record(ON | ON_SEND)},
        {"both RTS levels",
         "pl011",
         {"rs485", "rts_on_send", "rts_after_send"},
         "RS-485 flags rts_after_send; it holds ^rts_after_send",
         record(ON | ON_SEND)},
        {"neither RTS level",
         "em485",
         {"rs485", "^rts_on_send", "^rts_after_send"},
         "RS-485 flags ^rts_on_send; it holds rts_on_send",
         record(ON | ON_SEND)},
        {"a delay clamped",
         "pl011",
         {"rs485", "delay_rts_after_send", "250"},
         "delay_rts_after_send 250; it holds 100",
         record(ON | ON_SEND, 0, 100)},
        {"no delays on the DesignWare UART",
         "dw",
         {"rs485", "delay_rts_before_send", "3"},
         "delay_rts_before_send 3; it holds 0",
         record(ON | ON_SEND)},
        {"off takes everything else",
         "pl011",
         {"^rs485", "rx_during_tx", "delay_rts_before_send", "7"},
         "RS-485 flags rx_during_tx; it holds ^rx_during_tx",
         record(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EmulatedPort port = rs485_port(c.driver, on_record);
        auto r = port.run(with_device(c.words));
        // With the clamped delay the line ends: did not keep delay_rts_after_send 250; it holds
        // 100.
        std::string want = DEV + ": the driver did not keep " + c.err + "\n";
        // Off, the delay is zeroed too.
        if (std::string(c.name) == "off takes everything else")
            want += DEV + ": the driver did not keep delay_rts_before_send 7; it holds 0\n";
        // Status 1 does not mean that the port is untouched here: the record as the driver
        // adjusted it stays in force, as the next check shows.
        expect_result(r, 1, "", want);
        EXPECT_EQ(rs485_fields(port), c.held);
    }
}

TEST(Rs485, ADriverWithoutRs485IsAskedBeforeAnythingChanges) {
    struct Case {
        const char* name;
        // Emulator settings for the port. The empty map of the first row gives the default driver,
        // which has no RS-485 mode.
        std::map<std::string, std::string> params;
        std::string path;
    } cases[] = {
        {"the PC's 8250", {}, "/dev/ttyS7"},
        {"an FTDI adapter", {{"driver", "ftdi_sio"}}, "/dev/ttyUSB0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EmulatedPort port(standard_port(), c.params, c.path);
        const std::string before = st::read_file(port.state_path());
        // In the first list sak is a serial flag that the driver could take, but it must not be
        // written when the RS-485 word beside it cannot be met. Turning the mode off and giving a
        // lone delay need the driver's support just as much.
        for (const std::vector<std::string>& words : {std::vector<std::string>{"sak", "rs485"},
                                                      {"^rs485"},
                                                      {"delay_rts_after_send", "1"}}) {
            // with_device() would put DEV in front, and the second case has another path.
            std::vector<std::string> args = words;
            args.insert(args.begin(), c.path);
            expect_result(port.run(args), 1, "", c.path + ": the driver has no RS-485 mode\n");
        }
        EXPECT_EQ(st::read_file(port.state_path()), before);
        // Just the serial read and the null question may appear. A real set of either record would
        // be caught here even if it wrote the values already held.
        for (const auto& line : port.ioctls())
            EXPECT_TRUE(line == "TIOCGSERIAL" || line == "TIOCSRS485 null -> ENOTTY") << line;
    }
}

// Refusals of the record give the serial changes' message; nothing else of
// the line is written, and a serial change refused puts the RS-485 record back.
TEST(Rs485, RefusalsChangeNothing) {
    // Gives the record in full, padding included, because the test compares the text of the state
    // file, and a record that was put back has to match it in each entry.
    const Fields on_record = {{"rs485.flags", std::to_string(ON | AFTER)},
                              {"rs485.delay_rts_before_send", "4"},
                              {"rs485.delay_rts_after_send", "0"},
                              {"rs485.addr_recv", "0"},
                              {"rs485.addr_dest", "0"},
                              {"rs485.padding", std::string(36, '0')}};
    struct Case {
        const char* name;
        std::vector<std::string> words;
        std::string err;
        // The default lets a row that needs no extra emulator setting leave this out.
        std::map<std::string, std::string> params = {};
    } cases[] = {
#ifdef SER_RS485_ADDRB
        {"addressing on the PL011",
         {"sak", "rs485", "addrb"},
         "Cannot set serial info: Invalid argument\n"},
#endif
        {"a serial change refused after it",
         {"rs485", "rts_on_send", "divisor", "3"},
         "Cannot set serial info: Invalid argument\n",
         {{"fail", "TIOCSSERIAL:EINVAL"}}},
        {"a delay below zero",
         {"sak", "delay_rts_after_send", "-1"},
         "Invalid delay_rts_after_send: -1\n"},
        {"a word the line does not know",
         {"rs485", "rx_during_tx", "sak", "bogus"},
         "Invalid flag: bogus\n"},
        {"an argument missing",
         {"^rs485", "delay_rts_before_send"},
         "Missing argument for delay_rts_before_send\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fields start = standard_port();
        start.insert(on_record.begin(), on_record.end());
        auto params = c.params;
        // Set after the row's own parameters are copied, so the cases all run on a PL011, which
        // has the mode but turns addressing down.
        params["rs485"] = "pl011";
        EmulatedPort port(start, params);
        const std::string before = st::read_file(port.state_path());
        // After "--" a negative number is an argument, not options.
        std::vector<std::string> args = with_device(c.words);
        // Gives, for example: -- /dev/ttyS7 sak delay_rts_after_send -1.
        args.insert(args.begin(), "--");
        expect_result(port.run(args), 1, "", c.err);
        // One comparison covers both records. In the divisor row the RS-485 set goes through and
        // TIOCSSERIAL then fails, so the text matches only if the old record, with its delay of 4,
        // was written again.
        EXPECT_EQ(st::read_file(port.state_path()), before);
    }
}

#ifdef SER_RS485_ADDRB
// The steps share one port and build on each other, and want is changed along with them, so their
// order matters.
TEST(Rs485, AddressingWhereTheDriverHasIt) {
    EmulatedPort port = rs485_port("dw");
    expect_result(port.run(with_device({"rs485", "addrb", "addr_recv", "17", "addr_dest", "0x21"})),
                  0, "", "");
    // An address word sets a flag bit besides its number: addr_recv 17 brings SER_RS485_ADDR_RECV
    // with it, and addr_dest 0x21 is held as 33 with SER_RS485_ADDR_DEST.
    Fields want =
        record(ON | ON_SEND | SER_RS485_ADDRB | SER_RS485_ADDR_RECV | SER_RS485_ADDR_DEST);
    want["addr_recv"] = "17";
    want["addr_dest"] = "33";
    EXPECT_EQ(rs485_fields(port), want);
    // The addresses are shown as values after the delays and not among the flag words, although
    // each has a bit in flags.
    expect_result(port.run({"-a", DEV}), 0,
                  DEV +
                      ", Line 0, UART: 16550A, Port: 0x03f8, IRQ: 4\n"
                      "\tBaud_base: 115200, close_delay: 50, divisor: 0\n"
                      "\tclosing_wait: 3000\n"
                      "\tRS-485: on, flags: rts_on_send addrb, delay_rts_before_send: 0, "
                      "delay_rts_after_send: 0, addr_recv: 17, addr_dest: 33\n"
                      "\tFlags: spd_normal\n\n",
                  "");
    // ^addr_recv takes no argument; ^addrb takes the addresses along.
    expect_result(port.run(with_device({"^addr_recv", "low_latency"})), 0, "", "");
    // Dropping the receive address clears its bit and its number, and leaves addrb and the
    // destination alone.
    want["flags"] = std::to_string(ON | ON_SEND | SER_RS485_ADDRB | SER_RS485_ADDR_DEST);
    want["addr_recv"] = "0";
    EXPECT_EQ(rs485_fields(port), want);
    expect_result(port.run(with_device({"^addrb"})), 0, "", "");
    EXPECT_EQ(rs485_fields(port), record(ON | ON_SEND));
    // An address is one byte in serial_rs485, so 256 is the first value too large.
    expect_result(port.run(with_device({"addr_recv", "256"})), 1, "", "Invalid addr_recv: 256\n");
    expect_result(port.run(with_device({"addr_dest"})), 1, "", "Missing argument for addr_dest\n");
}
#endif

TEST(Rs485, TheReportsShowTheRecordWhereTheDriverHasOne) {
    const std::string head = DEV +
                             ", Line 0, UART: 16550A, Port: 0x03f8, IRQ: 4\n"
                             "\tBaud_base: 115200, close_delay: 50, divisor: 0\n"
                             "\tclosing_wait: 3000\n";
    const std::string tail = "\tFlags: spd_normal\n\n";
    const std::string g = DEV + " uart 16550A port 0x03f8 irq 4 baud_base 115200 spd_normal";
    // Where the header knows addressing, -G also writes ^addrb for a record without it, so that
    // the line given back clears addressing set in the meantime.
    const std::string addressing =
#ifdef SER_RS485_ADDRB
        " ^addrb";
#else
        "";
#endif
    struct Case {
        const char* name;
        Fields record;
        std::string all;  // the RS-485 line
        // Follows the serial fields, hence the leading blank. For a record that is off it is
        // ^rs485 alone, without flags or delays.
        std::string one_line;
    } cases[] = {
        {"at boot", {}, "\tRS-485: off\n", " ^rs485"},
        {"on",
         {{"rs485.flags", std::to_string(ON | AFTER | RX)},
          {"rs485.delay_rts_before_send", "3"},
          {"rs485.delay_rts_after_send", "100"}},
         "\tRS-485: on, flags: rts_after_send rx_during_tx, delay_rts_before_send: 3, "
         "delay_rts_after_send: 100\n",
         " rs485 ^rts_on_send rts_after_send rx_during_tx ^terminate_bus delay_rts_before_send 3 "
         "delay_rts_after_send 100" +
             addressing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EmulatedPort port = rs485_port("em485", c.record);
        // The RS-485 line stands between closing_wait and Flags, which is why the expected text is
        // kept as head and tail.
        expect_result(port.run({"-a", DEV}), 0, head + c.all + tail, "");
        // -G also writes flags that are clear, as ^rts_on_send and ^terminate_bus, where -a names
        // just the set ones. Otherwise a port with other flags would keep them when given this
        // line.
        expect_result(port.run({"-G", DEV}), 0, g + c.one_line + "\n", "");
        // The other levels say nothing of it.
        expect_result(port.run({DEV}), 0, DEV + ", UART: 16550A, Port: 0x03f8, IRQ: 4\n", "");
        expect_result(port.run({"-b", DEV}), 0, DEV + " at 0x03f8 (irq = 4) is a 16550A\n", "");
    }
    // Without RS-485 the reports have no RS-485 piece.
    EmulatedPort plain;
    expect_result(plain.run({"-a", DEV}), 0, head + tail, "");
    expect_result(plain.run({"-G", DEV}), 0, g + "\n", "");
}

// The -G line, given back to a scrambled port, sets the RS-485 record as it was.
TEST(Rs485, TheOneLineFormGivesTheRecordBack) {
    // The two drivers hold different fields, so between them the saved line has to carry
    // terminate_bus and a delay on em485 and, where the header knows addressing, a destination
    // address on dw.
    for (const char* driver : {"em485", "dw"}) {
        SCOPED_TRACE(driver);
        EmulatedPort port = rs485_port(driver);
        std::vector<std::string> setting = {"rs485", "rts_after_send", "^rts_on_send",
                                            "rx_during_tx"};
        // The else inside the conditional block belongs to this if, so no statement may come
        // between them.
        if (std::string(driver) == "em485")
            setting.insert(setting.end(), {"terminate_bus", "delay_rts_after_send", "8"});
#ifdef SER_RS485_ADDRB
        else
            setting.insert(setting.end(), {"addrb", "addr_dest", "5"});
#endif
        ASSERT_EQ(port.run(with_device(setting)).status, 0);
        // Holds the serial fields as well, so the comparisons below also catch a -G line that
        // disturbs those.
        const Fields saved_state = port.state();
        auto r = port.run({"-G", DEV});
        ASSERT_EQ(r.status, 0) << st::describe(r);
        std::vector<std::string> saved;
        // A word ends at a blank or at the closing newline, and pos steps over that character.
        // After the newline pos is the text's size, so the loop stops before it would add an empty
        // word.
        for (size_t pos = 0, end; pos < r.out.size() - 1; pos = end + 1) {
            end = r.out.find_first_of(" \n", pos);
            saved.push_back(r.out.substr(pos, end - pos));
        }
        // Scrambled: another record, then off.
        ASSERT_EQ(
            port.run(with_device({"rs485", "rts_on_send", "^rts_after_send", "^rx_during_tx"}))
                .status,
            0);
        // Guards the next check: had the scrambling changed nothing, giving the line back would
        // prove nothing.
        ASSERT_NE(port.state(), saved_state);
        expect_result(port.run(saved), 0, "", "");
        EXPECT_EQ(port.state(), saved_state);
        // A second start point: turning the mode off also clears the other fields, so the saved
        // line has to supply the whole record and not just the flags that differ.
        ASSERT_EQ(port.run(with_device({"^rs485"})).status, 0);
        expect_result(port.run(saved), 0, "", "");
        EXPECT_EQ(port.state(), saved_state);
    }
}

// RS-485 needs no privilege in the serial core; the serial fields still do,
// and their refusal puts the RS-485 record back.
TEST(Rs485, AnOrdinaryUser) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run lineconf as another user";
    st::ProcessOptions user;
    // By Linux convention 65534 is the unprivileged user nobody.
    user.uid = 65534;
    user.gid = 65534;
    // The emulated driver judges the caller by its own uid, as the kernel does.
    EmulatedPort port = rs485_port("pl011", {}, "auto");
    port.share_with_users();
    // low_latency is among the flags that the serial core lets an ordinary user change, so this
    // line needs no privilege in either record.
    expect_result(
        port.run(with_device({"rs485", "delay_rts_before_send", "2", "low_latency"}), user), 0, "",
        "");
    EXPECT_EQ(rs485_fields(port), record(ON | ON_SEND, 2));
    // Taken after the first run, so the record that has to survive is the one that is on with a
    // delay of 2, not the one at boot.
    const std::string before = st::read_file(port.state_path());
    // Changing the interrupt needs privilege. By then ^rs485 has already been set, so the
    // unchanged state file below shows that the record was turned on again after the refusal.
    expect_result(port.run(with_device({"^rs485", "irq", "5"}), user), 1, "",
                  "Cannot set serial info: Operation not permitted\n");
    EXPECT_EQ(st::read_file(port.state_path()), before);
}

}  // namespace
}  // namespace lineconf_tests
