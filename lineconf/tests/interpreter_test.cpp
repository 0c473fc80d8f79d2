// SPDX-License-Identifier: GPL-2.0-or-later
// Changing a port from command words, end to end on the emulated port: the
// output, the status, the records the driver holds afterwards and the calls
// it received.
#include <unistd.h>

#include <gtest/gtest.h>

#include "emulated_port.h"
#include "files.h"
#include "process.h"

namespace lineconf_tests {
namespace {

// Every field of the serial record, the uninterpreted ones not zero, so a
// field that does not travel back unchanged shows.
Fields full_port() {
    // Values are kept as the text the state file holds, and the comparison after a run is between
    // texts. A starting value that a case does not expect to change must therefore be in the form
    // the model writes back, which is decimal here: port 1016 is 0x3f8.
    return {{"type", "4"},
            {"line", "2"},
            {"port", "1016"},
            {"irq", "4"},
            {"flags", "0"},
            {"xmit_fifo_size", "16"},
            {"custom_divisor", "0"},
            {"baud_base", "115200"},
            {"close_delay", "50"},
            {"io_type", "1"},
            {"reserved_char", "2"},
            {"hub6", "3"},
            {"closing_wait", "3000"},
            {"closing_wait2", "7"},
            {"iomem_base", "161"},
            {"iomem_reg_shift", "2"},
            {"port_high", "5"},
            {"iomap_base", "6"}};
}

// Keys with the "esp." prefix belong to the Hayes ESP record and lie in the same state file as the
// serial record. Tests merge them into full_port(), so a change of one record that spills into the
// other shows in the comparison.
Fields esp_record() {
    return {{"esp.flow_on", "384"},    {"esp.flow_off", "512"},     {"esp.rx_trigger", "256"},
            {"esp.tx_trigger", "128"}, {"esp.pio_threshold", "16"}, {"esp.rx_timeout", "128"},
            {"esp.dma_channel", "1"}};
}

// The numbers are picked to show formatting and width: port1 704 prints as 0x2c0, the monitor 712
// as 0x2c8, and port4 -1 as 0xffffffff. The long reserved text is in no report, but it has to come
// back unchanged when set_multiport writes the record.
Fields multiport_record() {
    return {{"multiport.irq", "9"},
            {"multiport.port1", "704"},
            {"multiport.mask1", "255"},
            {"multiport.match1", "18"},
            {"multiport.port2", "0"},
            {"multiport.mask2", "0"},
            {"multiport.match2", "0"},
            {"multiport.port3", "0"},
            {"multiport.mask3", "0"},
            {"multiport.match3", "0"},
            {"multiport.port4", "-1"},
            {"multiport.mask4", "1"},
            {"multiport.match4", "2"},
            {"multiport.port_monitor", "712"},
            {"multiport.reserved", std::string(256, '5')}};
}

// On a key that occurs twice the later part wins, since the assignment overwrites. An insert would
// keep the earlier value.
Fields merged(std::initializer_list<Fields> parts) {
    Fields out;
    for (const auto& part : parts)
        for (const auto& [k, v] : part)
            out[k] = v;
    return out;
}

// One run of the program with its starting state and everything it should leave behind. The name
// labels a failure, and the params go to the emulated port, for instance to make the nth call of
// an ioctl fail.
struct Case {
    const char* name;
    std::vector<std::string> args;  // "DEV" stands for the port's path
    Fields changes;                 // to the starting state
    std::map<std::string, std::string> params;
    int status;
    std::string out;
    std::string err;
    Fields expect;                        // fields that differ afterwards; the rest must not
    // An empty list means the calls are not compared, not that none are expected. It also decides
    // whether run_cases makes its stricter check that nothing was written.
    std::vector<std::string> calls = {};  // the ioctls received, when the order matters
};

// This message goes to standard output with status 1, so the cases expect it in out and leave err
// empty.
const std::string esp_only =
    "\nError: rx_trigger, tx_trigger, flow_off, flow_on, rx_timeout, and dma_channel\n"
    "are only valid for Hayes ESP ports.\n\n";
// Goes to standard error. The status that comes with it is 0 when set_multiport is the last word,
// and 1 for a bad keyword or a missing value.
const std::string multiport_help =
    "\nValid keywords after set_multiport are:\n"
    "\tport_monitor, port[1-4], mask[1-4], match[1-4]\n\n"
    "All arguments take an numeric argument following the keyword.\n"
    "Use a leading '0x' for hex numbers.\n\n";
// The C library's text for ENOTTY, which the program puts after its own message.
const std::string enotty = "Inappropriate ioctl for device";

// Runs each case on an emulated port of its own, so no case sees what another left. The starting
// state is base with the case's changes laid over it, and the expected state is that start with
// the expected differences laid over it in turn. A field that a case does not list must therefore
// keep its value.
void run_cases(const std::vector<Case>& cases, const Fields& base) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fields start = base;
        for (const auto& [k, v] : c.changes)
            start[k] = v;
        EmulatedPort port(start, c.params);
        // Has to be read after the port's constructor has written the state file and before the
        // program runs.
        std::string before = st::read_file(port.state_path());
        std::vector<std::string> args;
        // Only an argument that is exactly "DEV" is replaced. The path is known only once the port
        // exists, so the cases can't hold it themselves.
        for (const auto& a : c.args)
            args.push_back(a == "DEV" ? port.path() : a);
        expect_result(port.run(args), c.status, c.out, c.err);
        Fields want = start;
        for (const auto& [k, v] : c.expect)
            want[k] = v;
        Fields after = port.state();
        // A "wild" entry in the state is not part of what the cases describe, so it is taken out
        // before the maps are compared as wholes.
        after.erase("wild");
        EXPECT_EQ(after, want);
        // Equal fields do not prove that nothing was written, since a write of the same values
        // would look alike. For a failing case with no expected change and no call list, the file
        // must match byte for byte and no TIOCSSERIAL may be logged. Cases with a call list are
        // left out because some of them do write before they fail.
        if (c.expect.empty() && c.status != 0 && c.calls.empty()) {
            // Nothing reached the driver: the state file was not even rewritten.
            EXPECT_EQ(st::read_file(port.state_path()), before);
            for (const auto& call : port.ioctls())
                EXPECT_EQ(call.find("TIOCSSERIAL"), std::string::npos) << call;
        }
        // Log lines are cut down to the ioctl's name and its error, if it had one. "TIOCSRS485
        // null -> ENOTTY" becomes "TIOCSRS485 -> ENOTTY", so a case need not spell out the values
        // passed.
        if (!c.calls.empty()) {
            std::vector<std::string> names;
            for (const auto& call : port.ioctls())
                names.push_back(
                    call.substr(0, call.find(' ')) +
                    (call.find(" -> ") != std::string::npos ? call.substr(call.find(" -> ")) : ""));
            EXPECT_EQ(names, c.calls);
        }
    }
}

// Words are applied from left to right to one copy of the serial record, which is then written
// once, as the first case's call list shows: read, write, read back. A report asked for with -v
// adds one more read at the end.
TEST(Interpreter, WordsArgumentsAndOverriding) {
    // How some of the flag values come about: 8212 is 0x2014, and without the SAK bit 0x0004 it is
    // 0x2010, or 8208. Setting the nine words of "every flag word" gives 0x27f9, where spd_cust
    // adds 0x0030. The ten inverted words clear 0x27cf from 0x3fff and leave 0x1830, the bits no
    // invertible word owns. For close_delay, 70000 - 65536 = 4464.
    run_cases(
        {
            {"^sak clears only SAK",
             {"DEV", "^sak"},
             {{"flags", "8212"}},
             {},
             0,
             "",
             "",
             {{"flags", "8208"}},
             {"TIOCGSERIAL", "TIOCSSERIAL", "TIOCGSERIAL"}},
            {"sak in any case sets it",
             {"DEV", "sAk", "FOURPORT"},
             {},
             {},
             0,
             "",
             "",
             {{"flags", "6"}}},
            {"the last speed word wins",
             {"DEV", "spd_vhi", "spd_hi"},
             {},
             {},
             0,
             "",
             "",
             {{"flags", "16"}}},
            {"spd_normal clears the whole speed field",
             {"DEV", "spd_warp", "spd_normal"},
             {{"flags", "0x1034"}},
             {},
             0,
             "",
             "",
             {{"flags", "4"}}},
            {"every flag word",
             {"DEV", "hup_notify", "skip_test", "auto_irq", "split_termios", "session_lockout",
              "pgrp_lockout", "callout_nohup", "low_latency", "spd_cust"},
             {},
             {},
             0,
             "",
             "",
             {{"flags", std::to_string(0x27f9)}}},
            {"^ on every invertible word",
             {"DEV", "^hup_notify", "^skip_test", "^auto_irq", "^split_termios", "^session_lockout",
              "^pgrp_lockout", "^callout_nohup", "^low_latency", "^fourport", "^SAK"},
             {{"flags", std::to_string(0x3fff)}},
             {},
             0,
             "",
             "",
             {{"flags", std::to_string(0x1830)}}},
            {"numbers in three bases",
             {"DEV", "port", "0x2F8", "irq", "03", "divisor", "12", "base", "921600", "baud_base",
              "0x1c200"},
             {},
             {},
             0,
             "",
             "",
             {{"port", "760"}, {"irq", "3"}, {"custom_divisor", "12"}, {"baud_base", "115200"}}},
            // The record's port is a whole int: a memory-mapped UART's is past 16 bits.
            {"a port past 16 bits",
             {"DEV", "port", "0x1f0008"},
             {},
             {},
             0,
             "",
             "",
             {{"port", "2031624"}}},
            {"uart names",
             {"DEV", "uart", "16550a"},
             {{"type", "0"}},
             {},
             0,
             "",
             "",
             {{"type", "4"}}},
            {"uart none", {"DEV", "uart", "none"}, {}, {}, 0, "", "", {{"type", "0"}}},
            {"uart unknown", {"DEV", "uart", "UNKNOWN"}, {}, {}, 0, "", "", {{"type", "0"}}},
            {"uart 16950/954", {"DEV", "uart", "16950/954"}, {}, {}, 0, "", "", {{"type", "10"}}},
            {"closing_wait none",
             {"DEV", "closing_wait", "NONE"},
             {},
             {},
             0,
             "",
             "",
             {{"closing_wait", "65535"}}},
            {"closing_wait infinite",
             {"DEV", "closing_wait", "Infinite"},
             {},
             {},
             0,
             "",
             "",
             {{"closing_wait", "0"}}},
            {"closing_wait in hex",
             {"DEV", "closing_wait", "0x10"},
             {},
             {},
             0,
             "",
             "",
             {{"closing_wait", "16"}}},
            {"close_delay keeps its low 16 bits",
             {"DEV", "close_delay", "70000"},
             {},
             {},
             0,
             "",
             "",
             {{"close_delay", "4464"}}},
            {"-z clears the flags once, first",
             {"-z", "DEV", "low_latency"},
             {{"flags", std::to_string(0x0254)}},
             {},
             0,
             "",
             "",
             {{"flags", std::to_string(0x2000)}}},
            {"-z alone",
             {"DEV", "-z", "port", "0x3f8"},
             {{"flags", "4"}},
             {},
             0,
             "",
             "",
             {{"flags", "0"}}},
            {"-v reports afterwards",
             {"-v", "DEV", "irq", "5", "sak"},
             {},
             {},
             0,
             "/dev/ttyS7, UART: 16550A, Port: 0x03f8, IRQ: 5, Flags: SAK\n",
             "",
             {{"irq", "5"}, {"flags", "4"}},
             {"TIOCGSERIAL", "TIOCSSERIAL", "TIOCGSERIAL", "TIOCGSERIAL"}},
            {"-v at the chosen level",
             {"-v", "-b", "DEV", "uart", "16650"},
             {},
             {},
             0,
             "/dev/ttyS7 at 0x03f8 (irq = 4) is a 16650\n",
             "",
             {{"type", "6"}}},
        },
        full_port());
}

// The serial record is written only after the whole line has been accepted, so a valid word before
// the bad one leaves no trace: "irq 5 bogus" keeps interrupt 4. Most cases have no call list,
// which makes run_cases check that the state file was not rewritten.
TEST(Interpreter, RejectedLinesWriteNothing) {
    // "undefined" is what uart_name_of prints for a type without a row, and uart_type_of does not
    // accept it back. In the case of the failing TIOCSSERIAL the write is attempted, so that case
    // carries a call list and the check for no write is passed over.
    run_cases(
        {
            {"^ on a speed word",
             {"DEV", "sak", "^spd_hi"},
             {},
             {},
             1,
             "",
             "This flag can not be inverted: spd_hi\n",
             {}},
            {"^ comes before the argument test",
             {"DEV", "^port", "0x2f8"},
             {},
             {},
             1,
             "",
             "This flag can not be inverted: port\n",
             {}},
            {"only one ^ is dropped", {"DEV", "^^sak"}, {}, {}, 1, "", "Invalid flag: ^sak\n", {}},
            {"a valid word, then an unknown one",
             {"DEV", "irq", "5", "bogus"},
             {},
             {},
             1,
             "",
             "Invalid flag: bogus\n",
             {}},
            {"the usage text's spelling is no word",
             {"DEV", "spd_custom"},
             {},
             {},
             1,
             "",
             "Invalid flag: spd_custom\n",
             {}},
            {"missing argument",
             {"DEV", "sak", "irq"},
             {},
             {},
             1,
             "",
             "Missing argument for irq\n",
             {}},
            {"missing argument names the word as written",
             {"DEV", "CLOSING_WAIT"},
             {},
             {},
             1,
             "",
             "Missing argument for CLOSING_WAIT\n",
             {}},
            {"illegal UART type, no line end",
             {"DEV", "uart", "9999"},
             {},
             {},
             1,
             "",
             "Illegal UART type: 9999",
             {}},
            {"the fallback name is no type",
             {"DEV", "uart", "undefined"},
             {},
             {},
             1,
             "",
             "Illegal UART type: undefined",
             {}},
            {"cannot get serial info",
             {"DEV", "sak"},
             {},
             {{"fail", "TIOCGSERIAL:EIO"}},
             1,
             "",
             "Cannot get serial info: Input/output error\n",
             {}},
            {"cannot set serial info",
             {"DEV", "sak"},
             {},
             {{"fail", "TIOCSSERIAL:EPERM"}},
             1,
             "",
             "Cannot set serial info: Operation not permitted\n",
             {},
             {"TIOCGSERIAL", "TIOCSSERIAL -> EPERM"}},
            // A rejected ESP value comes before any write of the serial record.
            {"ESP word on a port without ESP",
             {"DEV", "irq", "5", "rx_trigger", "8"},
             {},
             {},
             1,
             esp_only,
             "",
             {}},
        },
        full_port());
}

// A number argument with no digit where the number begins would be read as 0
// and set a port, an interrupt or a delay nobody wrote: refused before the
// port is opened, whatever came before it on the line.
TEST(Interpreter, ANumberWithoutDigitsIsRefusedBeforeThePortIsOpened) {
    // The args start after the device, whose path the loop puts in front. The params are needed
    // only where the port must have ESP, so that the refusal can't come from a port without it.
    struct Refusal {
        std::vector<std::string> args;  // after the device
        std::string err;
        std::map<std::string, std::string> params = {};
    };
    // "09" is refused because the leading 0 makes it octal and 9 is no octal digit. "never" is
    // neither a number nor one of the named closing waits. The keywords after set_multiport go
    // through the same check, although they are not in the keyword table.
    const Refusal refusals[] = {
        {{"port", "0xZZ"}, "Invalid number for port: 0xZZ\n"},
        {{"irq", "x"}, "Invalid number for irq: x\n"},
        {{"irq", "09"}, "Invalid number for irq: 09\n"},
        {{"baud_base", ""}, "Invalid number for baud_base: \n"},
        {{"sak", "irq", "5", "divisor", "-"}, "Invalid number for divisor: -\n"},
        {{"closing_wait", "never"}, "Invalid number for closing_wait: never\n"},
        {{"close_delay", "0x"}, "Invalid number for close_delay: 0x\n"},
        // The words that act at once come after the check: nothing is probed or set.
        {{"autoconfig", "irq", "x"}, "Invalid number for irq: x\n"},
        {{"rx_trigger", "high"}, "Invalid number for rx_trigger: high\n", {{"esp", "yes"}}},
        {{"set_multiport", "port1", "0x2f0", "mask1", "all"}, "Invalid number for mask1: all\n"},
        {{"rs485", "delay_rts_before_send", "soon"},
         "Invalid number for delay_rts_before_send: soon\n"},
    };
    for (const Refusal& c : refusals) {
        // The first and last words together are enough to tell the lines apart in a failure.
        SCOPED_TRACE(c.args.front() + " " + c.args.back());
        EmulatedPort port(standard_port(), c.params);
        const std::string before = st::read_file(port.state_path());
        std::vector<std::string> args = {port.path()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        expect_result(port.run(args), 1, "", c.err);
        EXPECT_EQ(st::read_file(port.state_path()), before);
        // The whole log is compared here, not just its ioctl lines. A line refused later, after
        // the serial record was read, would leave an entry and fail.
        EXPECT_EQ(port.log_lines(), std::vector<std::string>{});
    }
}

// Digits followed by other text are read up to where the digits end, as
// scripts have long relied on; a named closing wait is no number.
TEST(Interpreter, DigitsFollowedByTextKeepTheirValue) {
    // The conversion stops at the first character that is no digit of its base: "5x" gives 5,
    // "0x2f8z" gives 760, and "011" is octal and gives 9. A lone "0" has to count as a digit, so
    // the divisor starts at 3 to make the change to 0 visible.
    run_cases(
        {
            {"interrupt", {"DEV", "irq", "5x"}, {}, {}, 0, "", "", {{"irq", "5"}}},
            {"hexadecimal port", {"DEV", "port", "0x2f8z"}, {}, {}, 0, "", "", {{"port", "760"}}},
            {"octal interrupt", {"DEV", "irq", "011"}, {}, {}, 0, "", "", {{"irq", "9"}}},
            {"zero",
             {"DEV", "divisor", "0"},
             {{"custom_divisor", "3"}},
             {},
             0,
             "",
             "",
             {{"custom_divisor", "0"}}},
            {"named wait",
             {"DEV", "closing_wait", "none"},
             {},
             {},
             0,
             "",
             "",
             {{"closing_wait", "65535"}}},
        },
        full_port());
}

// autoconfig acts where it stands in the line. The record as changed so far is written, the driver
// is told to configure, and the record is read again, so later words work on what the driver
// found. A failure in the middle does not take back what was already written.
TEST(Interpreter, AutoconfigurationWritesFirstAndReadsBack) {
    // In the first case the model finds type 6 and interrupt 11, port 744 is 0x2e8, and flag 128
    // is auto_irq, which has to reach the driver before the probing. In "autoconfiguration
    // refused" the flag from sak stays, while irq 7 is never reached. The fail value
    // "TIOCGSERIAL:EIO:2" lets the first read through and breaks the one after autoconfiguration.
    run_cases(
        {
            {"autoconfig as the last word",
             {"DEV", "auto_irq", "port", "0x2e8", "autoconfig"},
             {{"type", "0"}, {"irq", "0"}},
             {{"autoconfig_type", "6"}, {"autoconfig_irq", "11"}},
             0,
             "",
             "",
             {{"type", "6"}, {"irq", "11"}, {"port", "744"}, {"flags", "128"}},
             {"TIOCGSERIAL", "TIOCSSERIAL", "TIOCSERCONFIG", "TIOCGSERIAL", "TIOCSSERIAL"}},
            {"words after it change what the driver found",
             {"DEV", "autoconfigure", "irq", "7", "uart", "16450"},
             {},
             {},
             0,
             "",
             "",
             {{"irq", "7"}, {"type", "2"}}},
            {"autoconfiguration refused: what came before stays",
             {"DEV", "sak", "autoconfig", "irq", "7"},
             {},
             {{"fail", "TIOCSERCONFIG:EBUSY"}},
             1,
             "",
             "Cannot autoconfigure port: Device or resource busy\n",
             {{"flags", "4"}}},
            {"cannot read the port back",
             {"DEV", "autoconfig"},
             {},
             {{"fail", "TIOCGSERIAL:EIO:2"}},
             1,
             "",
             "Cannot get serial info: Input/output error\n",
             {},
             {"TIOCGSERIAL", "TIOCSSERIAL", "TIOCSERCONFIG", "TIOCGSERIAL -> EIO"}},
            {"cannot write before autoconfiguration",
             {"DEV", "autoconfig"},
             {},
             {{"fail", "TIOCSSERIAL:EPERM"}},
             1,
             "",
             "Cannot set serial info: Operation not permitted\n",
             {},
             {"TIOCGSERIAL", "TIOCSSERIAL -> EPERM"}},
        },
        full_port());
}

// A device that can't be opened ends the run with status 201, not the 1 of the other failures.
TEST(Interpreter, DevicesThatCannotBeOpened) {
    EmulatedPort port(full_port(), {{"open_errno", "EACCES"}});
    expect_result(port.run({"/nonexistent/ttyS1", "sak"}), 201, "",
                  "/nonexistent/ttyS1: No such file or directory\n");
    // With -b a missing device gives no message, but the status still tells.
    expect_result(port.run({"-b", "/nonexistent/ttyS1", "sak"}), 201, "", "");
    // The silence of -b covers only a missing device: a refused permission is still printed.
    expect_result(port.run({"-b", port.path(), "sak"}), 201, "", "/dev/ttyS7: Permission denied\n");
}

// An ESP word reads the ESP record, changes one field and writes it back straight away, while
// serial words wait for the end of the line. So in "sak rx_trigger 5 bogus" the trigger stays
// changed, but the SAK flag never reaches the driver.
TEST(HayesEsp, ValuesTakeTheirLowBitsAndAreWrittenAtOnce) {
    Fields esp_port = merged({full_port(), esp_record()});
    std::map<std::string, std::string> esp = {{"esp", "yes"}};
    // The fields cut numbers to their own width and sign: 70000 becomes 4464 in 16 bits, 0xfffd
    // becomes -3, 300 becomes 44 in 8 bits, and 200 becomes -56 in the signed dma_channel. "010"
    // is octal and gives 8.
    run_cases(
        {
            {"rx_trigger keeps 16 bits",
             {"DEV", "rx_trigger", "70000"},
             {},
             esp,
             0,
             "",
             "",
             {{"esp.rx_trigger", "4464"}},
             {"TIOCGSERIAL", "TIOCGHAYESESP", "TIOCSHAYESESP", "TIOCSSERIAL"}},
            {"each ESP word",
             {"DEV", "tx_trigger", "0x40", "flow_off", "0xfffd", "flow_on", "010", "rx_timeout",
              "300", "dma_channel", "200"},
             {},
             esp,
             0,
             "",
             "",
             {{"esp.tx_trigger", "64"},
              {"esp.flow_off", "-3"},
              {"esp.flow_on", "8"},
              {"esp.rx_timeout", "44"},
              {"esp.dma_channel", "-56"}}},
            {"already changed when a later word is rejected",
             {"DEV", "sak", "rx_trigger", "5", "bogus"},
             {},
             esp,
             1,
             "",
             "Invalid flag: bogus\n",
             {{"esp.rx_trigger", "5"}},
             {"TIOCGSERIAL", "TIOCGHAYESESP", "TIOCSHAYESESP"}},
            {"the driver refuses the value",
             {"DEV", "flow_on", "1"},
             {},
             {{"esp", "yes"}, {"fail", "TIOCSHAYESESP:EINVAL"}},
             1,
             "Cannot set Hayes ESP info\n",
             "",
             {}},
            {"today's kernels",
             {"DEV", "dma_channel", "1"},
             {},
             {{"fail", "TIOCGHAYESESP:ENOTTY"}},
             1,
             esp_only,
             "",
             {}},
        },
        esp_port);
}

// The block depends on whether the driver answers TIOCGHAYESESP, not on the values in the state
// file. Both ports get the same fields, and only the answer differs.
TEST(HayesEsp, TheAllLevelShowsTheBlockOnlyForEspPorts) {
    const std::string head =
        "/dev/ttyS7, Line 2, UART: 16550A, Port: 0x03f8, IRQ: 4\n"
        "\tBaud_base: 115200, close_delay: 50, divisor: 0\n"
        "\tclosing_wait: 3000\n"
        "\tFlags: spd_normal\n\n";
    Fields fields = merged({full_port(), esp_record()});
    // The two fields print differently although both hold one byte: the timeout is unsigned and
    // shows 200, while the channel is signed and shows -56, the same bits as 200.
    fields["esp.rx_timeout"] = "200";
    fields["esp.dma_channel"] = "-56";
    EmulatedPort esp(fields, {{"esp", "yes"}});
    expect_result(esp.run({"-a", esp.path()}), 0,
                  head +
                      "\tHayes ESP enhanced mode configuration:\n"
                      "\t\tRX trigger level: 256, TX trigger level: 128\n"
                      "\t\tFlow off level: 512, Flow on level: 384\n"
                      "\t\tRX timeout: 200, DMA channel: -56\n\n",
                  "");
    // The refused request leaves no message and no failing status, since a port without ESP is an
    // ordinary port to the report.
    EmulatedPort plain(fields, {{"fail", "TIOCGHAYESESP:EINVAL"}});
    expect_result(plain.run({"-a", plain.path()}), 0, head, "");
}

// Both multiport words first write the serial record as changed so far, then read the multiport
// record. get_multiport prints it and the line goes on, while set_multiport takes all the words
// after it as pairs of keyword and value and writes the multiport record once.
TEST(Multiport, ShowAndSet) {
    Fields base = merged({full_port(), multiport_record()});
    // All values but the interrupt print in hexadecimal. The interrupt shows as 9 here on every
    // machine, unlike in the port reports, where SHOWN_NINE is needed.
    const std::string shown =
        "Multiport config for irq 9:\n"
        "\tPort monitor = 0x2c8\n"
        "\tPort1 = 0x2c0, mask=0xff, match=0x12\n"
        "\tPort2 = 0x0, mask=0x0, match=0x0\n"
        "\tPort3 = 0x0, mask=0x0, match=0x0\n"
        "\tPort4 = 0xffffffff, mask=0x1, match=0x2\n";
    // Masks and matches keep 8 bits, so 0x1FF gives 255 and 0x111 gives 17, while ports are kept
    // whole and 0x101 gives 257. In the unknown keyword case "irq" is a normal command word, but
    // after set_multiport it is looked up among the multiport keywords and rejected. By then sak
    // has been written, so flags ends as 4, while port1 is lost because no TIOCSERSETMULTI
    // follows.
    run_cases(
        {
            {"get_multiport writes the changes so far first",
             {"DEV", "sak", "get_multiport", "irq", "5"},
             {},
             {},
             0,
             shown,
             "",
             {{"flags", "4"}, {"irq", "5"}},
             {"TIOCGSERIAL", "TIOCSSERIAL", "TIOCSERGETMULTI", "TIOCSSERIAL", "TIOCGSERIAL"}},
            {"a zero monitor shows as 0x0",
             {"DEV", "get_multiport"},
             {{"multiport.port_monitor", "0"}},
             {},
             0,
             "Multiport config for irq 9:\n\tPort monitor = 0x0\n" +
                 shown.substr(shown.find("\tPort1")),
             "",
             {}},
            {"set_multiport pairs, written once",
             {"DEV", "set_multiport", "MASK1", "0x1FF", "port_monitor", "0x2d0", "match4", "0x3ff",
              "port3", "0x300"},
             {},
             {},
             0,
             "",
             "",
             {{"multiport.mask1", "255"},
              {"multiport.port_monitor", "720"},
              {"multiport.match4", "255"},
              {"multiport.port3", "768"}},
             {"TIOCGSERIAL", "TIOCSSERIAL", "TIOCSERGETMULTI", "TIOCSERSETMULTI", "TIOCSSERIAL"}},
            {"every other keyword, each into its own field",
             {"DEV",    "set_multiport", "port1", "0x101",  "match1", "0x111", "port2",
              "0x202",  "mask2",         "0x22",  "match2", "0x23",   "mask3", "0x33",
              "match3", "0x34",          "port4", "0x404",  "mask4",  "0x44"},
             {},
             {},
             0,
             "",
             "",
             {{"multiport.port1", "257"},
              {"multiport.match1", "17"},
              {"multiport.port2", "514"},
              {"multiport.mask2", "34"},
              {"multiport.match2", "35"},
              {"multiport.mask3", "51"},
              {"multiport.match3", "52"},
              {"multiport.port4", "1028"},
              {"multiport.mask4", "68"}},
             {"TIOCGSERIAL", "TIOCSSERIAL", "TIOCSERGETMULTI", "TIOCSERSETMULTI", "TIOCSSERIAL"}},
            {"set_multiport with nothing after it",
             {"DEV", "irq", "5", "set_multiport"},
             {},
             {},
             0,
             "",
             multiport_help,
             {{"irq", "5"}},
             {"TIOCGSERIAL", "TIOCSSERIAL", "TIOCSERGETMULTI", "TIOCSSERIAL", "TIOCGSERIAL"}},
            {"a keyword without a value",
             {"DEV", "set_multiport", "port1"},
             {},
             {},
             1,
             "",
             multiport_help,
             {},
             {"TIOCGSERIAL", "TIOCSSERIAL", "TIOCSERGETMULTI"}},
            {"an unknown keyword",
             {"DEV", "sak", "set_multiport", "port1", "0x2c0", "irq", "5"},
             {},
             {},
             1,
             "",
             "Unknown keyword irq.\n" + multiport_help,
             {{"flags", "4"}},
             {"TIOCGSERIAL", "TIOCSSERIAL", "TIOCSERGETMULTI"}},
            {"today's kernels: get",
             {"DEV", "get_multiport"},
             {},
             {{"fail", "TIOCSERGETMULTI:ENOTTY"}},
             1,
             "",
             "Cannot get multiport config: " + enotty + "\n",
             {},
             {"TIOCGSERIAL", "TIOCSSERIAL", "TIOCSERGETMULTI -> ENOTTY"}},
            {"today's kernels: set",
             {"DEV", "set_multiport", "port1", "1"},
             {},
             {{"fail", "TIOCSERGETMULTI:ENOTTY"}},
             1,
             "",
             "Cannot get multiport config: " + enotty + "\n",
             {},
             {"TIOCGSERIAL", "TIOCSSERIAL", "TIOCSERGETMULTI -> ENOTTY"}},
            {"the driver refuses the record",
             {"DEV", "set_multiport", "port1", "1"},
             {},
             {{"fail", "TIOCSERSETMULTI:EINVAL"}},
             1,
             "",
             "Cannot set multiport config: Invalid argument\n",
             {},
             {"TIOCGSERIAL", "TIOCSSERIAL", "TIOCSERGETMULTI", "TIOCSERSETMULTI -> EINVAL"}},
            {"cannot write the serial record first",
             {"DEV", "get_multiport"},
             {},
             {{"fail", "TIOCSSERIAL:EPERM"}},
             1,
             "",
             "Cannot set serial info: Operation not permitted\n",
             {},
             {"TIOCGSERIAL", "TIOCSSERIAL -> EPERM"}},
        },
        base);
}

// The 8250 driver of today's kernels: its refusals reach the user as the
// program's messages.
TEST(TodaysDriver, RefusalsAndUnknownRequests) {
    const std::string today = "today";
    // A busy port refuses a new interrupt with EBUSY but still takes a new delay. The cases for
    // wild interrupts and multiport set the requests parameter, under which the answer depends on
    // the type: ENOTTY for a known UART and EIO for type 0. The multiport case shows that the
    // serial record is written before the refusal arrives.
    run_cases(
        {
            {"a base below 9600",
             {"DEV", "baud_base", "4800"},
             {},
             {},
             1,
             "",
             "Cannot set serial info: Invalid argument\n",
             {},
             {"TIOCGSERIAL", "TIOCSSERIAL -> EINVAL"}},
            {"another process holds the port: no new interrupt",
             {"DEV", "irq", "5"},
             {},
             {{"held_open", "yes"}},
             1,
             "",
             "Cannot set serial info: Device or resource busy\n",
             {},
             {"TIOCGSERIAL", "TIOCSSERIAL -> EBUSY"}},
            {"another process holds the port: a delay is fine",
             {"DEV", "close_delay", "20"},
             {},
             {{"held_open", "yes"}},
             0,
             "",
             "",
             {{"close_delay", "20"}}},
            {"wild interrupts",
             {"-W", "DEV"},
             {},
             {{"requests", today}},
             1,
             "",
             "Cannot scan for wild interrupts: " + enotty + "\n",
             {}},
            {"wild interrupts on a port of unknown type",
             {"-W", "DEV"},
             {{"type", "0"}},
             {{"requests", today}},
             1,
             "",
             "Cannot scan for wild interrupts: Input/output error\n",
             {}},
            {"multiport on a port of unknown type",
             {"DEV", "get_multiport"},
             {{"type", "0"}},
             {{"requests", today}},
             1,
             "",
             "Cannot get multiport config: Input/output error\n",
             {},
             {"TIOCGSERIAL", "TIOCSSERIAL", "TIOCSERGETMULTI -> EIO"}},
        },
        full_port());
}

// The empty legacy slot beside a UART at 0x3e8: autoconfiguration finds
// nothing there, and the slot may move onto the UART's I/O ports only while its
// own type is unknown.
TEST(TodaysDriver, AnEmptySlotAndAnotherLinesIoPorts) {
    // The slot starts at port 744, which is 0x2e8, with type 0. The uart parameter "none" makes
    // autoconfiguration find nothing there, so the type stays 0 for the steps that follow.
    EmulatedPort slot({{"type", "0"},
                       {"line", "3"},
                       {"port", "744"},
                       {"irq", "3"},
                       {"baud_base", "115200"},
                       {"close_delay", "50"},
                       {"closing_wait", "3000"}},
                      {{"uart", "none"}}, "/dev/ttyS3");
    std::string uart = slot.dir().file("ttyS2.state");
    // The second line's state file lies in the slot's own folder, and its port 1000 is 0x3e8. It
    // is written before the device is added, so the UART is in place from the start.
    st::write_file(uart, "type=4\nline=2\nport=1000\nirq=4\nbaud_base=115200\n");
    slot.emulation().add_device("/dev/ttyS2", "serial", {{"state", uart}});
    expect_result(slot.run({slot.path(), "autoconfig"}), 0, "", "");
    EXPECT_EQ(slot.field("type"), "0");
    // Accepted although the other line uses the same I/O ports, because the slot's type is still
    // 0. The next step depends on this one: naming a type is refused only because the slot now
    // shares those ports.
    expect_result(slot.run({slot.path(), "port", "0x3e8"}), 0, "", "");
    EXPECT_EQ(slot.field("port"), "1000");
    expect_result(slot.run({slot.path(), "uart", "16550A"}), 1, "",
                  "Cannot set serial info: Device or resource busy\n");
    EXPECT_EQ(slot.field("type"), "0");
}

// A run without root's rights may change some settings and not others, and each refused word must
// leave the port as it was. The permitted line includes low_latency as well as a speed word and
// the divisor.
TEST(TodaysDriver, AnOrdinaryUserMayChangeTheSpeedAndTheDivisorOnly) {
    // Only root may start a program under another user id, so elsewhere the test is skipped rather
    // than failed.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run lineconf as another user";
    st::ProcessOptions user;
    user.uid = 65534;
    user.gid = 65534;
    EmulatedPort port(full_port(), {{"privileged", "auto"}});
    // Has to come after the port has created its files and before the first run as the other user,
    // which could not replace them otherwise.
    port.share_with_users();
    expect_result(port.run({port.path(), "spd_vhi", "low_latency", "divisor", "9"}, user), 0, "",
                  "");
    // 0x2020 is spd_vhi, 0x0020, together with low_latency, 0x2000.
    EXPECT_EQ(port.field("flags"), std::to_string(0x2020));
    EXPECT_EQ(port.field("custom_divisor"), "9");
    for (const std::vector<std::string>& words : {std::vector<std::string>{"sak"},
                                                  {"callout_nohup"},
                                                  {"uart", "16450"},
                                                  {"close_delay", "20"}}) {
        // Each line is a run of its own, so one refused word can't hide the outcome of another.
        std::vector<std::string> args = {port.path()};
        args.insert(args.end(), words.begin(), words.end());
        expect_result(port.run(args, user), 1, "",
                      "Cannot set serial info: Operation not permitted\n");
    }
    // The message is the one of the autoconfiguration call, which means the write of the unchanged
    // record before it was let through.
    expect_result(port.run({port.path(), "autoconfig"}, user), 1, "",
                  "Cannot autoconfigure port: Operation not permitted\n");
    // Still 4 after both attempts that could have changed it, "uart 16450" and autoconfig.
    EXPECT_EQ(port.field("type"), "4");
}

// What -G prints, given back as a command line, sets the port up again.
TEST(RoundTrip, TheOneLineFormRestoresThePort) {
    EmulatedPort port(full_port());
    // Moves the port away from the starting values, so the saved line has something to restore.
    // Every field that is set here is one that -G prints.
    auto r = port.run({port.path(), "uart", "16650V2", "port", "0x2e8", "irq", "9", "base",
                       "460800", "spd_warp", "sak", "low_latency", "skip_test", "callout_nohup"});
    ASSERT_EQ(r.status, 0) << st::describe(r);
    Fields saved_state = port.state();
    r = port.run({"-G", port.path()});
    ASSERT_EQ(r.status, 0) << st::describe(r);
    // Flags print in the order and spelling of the keyword table, not as they were typed:
    // low_latency was given before skip_test but comes last, and sak shows as SAK.
    ASSERT_EQ(r.out, "/dev/ttyS7 uart 16650V2 port 0x02e8 irq " + SHOWN_NINE +
                         " baud_base 460800 spd_warp SAK "
                         "skip_test callout_nohup low_latency\n");
    std::vector<std::string> saved;
    // Cuts the line at spaces and at the final line end. The limit of size() - 1 stops the loop
    // once that line end has been used, so no empty word is added. The first round takes
    // "/dev/ttyS7" from 0 to 10, and the next begins at 11.
    for (size_t pos = 0, end; pos < r.out.size() - 1; pos = end + 1) {
        end = r.out.find_first_of(" \n", pos);
        saved.push_back(r.out.substr(pos, end - pos));
    }

    // Scrambled: every value the line names is different.
    r = port.run({port.path(), "uart", "8250", "port", "0x100", "irq", "3", "base", "9600",
                  "spd_hi", "^sak", "^low_latency", "^skip_test", "^callout_nohup"});
    ASSERT_EQ(r.status, 0) << st::describe(r);
    // Without this check the restore below could pass without having done anything.
    ASSERT_NE(port.state(), saved_state);

    // The device path is the first word of the printed line, so it serves as the complete argument
    // list.
    r = port.run(saved);
    expect_result(r, 0, "", "");
    EXPECT_EQ(port.state(), saved_state);

    // Flag words only set: with -z the line also clears flags the port gained since.
    r = port.run({port.path(), "hup_notify", "pgrp_lockout"});
    ASSERT_EQ(r.status, 0) << st::describe(r);
    // The printed line has no '^' words, so by itself it would leave hup_notify and pgrp_lockout
    // on. -z clears all flags before the words set theirs, and the state matches again.
    saved.insert(saved.begin(), "-z");
    r = port.run(saved);
    expect_result(r, 0, "", "");
    EXPECT_EQ(port.state(), saved_state);
}

}  // namespace
}  // namespace lineconf_tests
