// SPDX-License-Identifier: GPL-2.0-or-later
// The port report at its four levels, on an emulated port and on the real one.
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "build_paths.h"
#include "emulated_port.h"
#include "emulation.h"
#include "files.h"
#include "process.h"
#include "target.h"

namespace lineconf_tests {
namespace {

// Runs lineconf on emulated serial ports and on the machine's ttyS0, and compares exit status,
// output and error text with literal expectations. The emulated tests build an EmulatedPort from a
// map of start fields, on which with() lays a case's changes, pass command words to its run(), and
// check the result, the state fields or the log of calls. Two tests cut a -G line into words and
// feed it back as a command, so that form is checked as input too. The real-port test runs the
// program directly, takes its figures from sysfs, and skips itself where the port cannot be read.
Fields with(Fields fields, const Fields& changes) {
    // Assignment replaces a value the start fields already have and adds one they lack, so a case
    // lists just what differs. The map came in by value, so the caller's own fields stay as they
    // were.
    for (const auto& [k, v] : changes)
        fields[k] = v;
    return fields;
}

// One row of the level table: changes are laid over standard_port(), and out is the whole of
// standard output, trailing newlines included.
struct ReportCase {
    const char* name;
    Fields changes;
    std::string level;  // option, or empty for the normal level
    std::string out;
};

// Checks the requests of each run as well as its text, so a report that wrote to the port would
// fail here even with the right words.
TEST(Report, EachLevelShowsItsFieldsAndFlagWords) {
    // Flag values are sums of bits. In 0x27ff the speed bits 0x0010 and 0x0020 are both set and
    // read as one word, spd_cust; 0x1010 likewise gives spd_warp alone. A clear speed field prints
    // as spd_normal with -a and -G, while the normal and -b forms leave it out. 0x1820 is speed
    // field 0x1020 plus 0x0800, and neither has a word. Ports are padded to at least four hex
    // digits, so 0 prints as 0x0000 and 0x1e0f8 keeps its five.
    const ReportCase cases[] = {
        {"one line, the standard port",
         {},
         "-G",
         "/dev/ttyS7 uart 16550A port 0x03f8 irq 4 baud_base 115200 spd_normal\n"},
        {"normal, no flags", {}, "", "/dev/ttyS7, UART: 16550A, Port: 0x03f8, IRQ: 4\n"},
        {"brief, no flags", {}, "-b", "/dev/ttyS7 at 0x03f8 (irq = 4) is a 16550A\n"},
        {"all, no flags",
         {{"line", "3"}},
         "-a",
         "/dev/ttyS7, Line 3, UART: 16550A, Port: 0x03f8, IRQ: 4\n"
         "\tBaud_base: 115200, close_delay: 50, divisor: 0\n"
         "\tclosing_wait: 3000\n"
         "\tFlags: spd_normal\n\n"},
        // Flags of both min_levels: 0x2000 low_latency, 0x0004 SAK (0); 0x0040 skip_test,
        // 0x0400 callout_nohup (2); speed field 0x0010 spd_hi.
        {"normal, mixed flags",
         {{"flags", "0x2454"}},
         "",
         "/dev/ttyS7, UART: 16550A, Port: 0x03f8, IRQ: 4, Flags: spd_hi SAK low_latency\n"},
        {"brief, mixed flags",
         {{"flags", "0x2454"}},
         "-b",
         "/dev/ttyS7 at 0x03f8 (irq = 4) is a 16550A (spd_hi SAK low_latency)\n"},
        {"all, mixed flags",
         {{"flags", "0x2454"}},
         "-a",
         "/dev/ttyS7, Line 0, UART: 16550A, Port: 0x03f8, IRQ: 4\n"
         "\tBaud_base: 115200, close_delay: 50, divisor: 0\n"
         "\tclosing_wait: 3000\n"
         "\tFlags: spd_hi SAK skip_test callout_nohup low_latency\n\n"},
        {"one line, mixed flags",
         {{"flags", "0x2454"}},
         "-G",
         "/dev/ttyS7 uart 16550A port 0x03f8 irq 4 baud_base 115200 spd_hi SAK skip_test "
         "callout_nohup low_latency\n"},
        {"one line, every flag word",
         {{"flags", "0x27ff"}},
         "-G",
         "/dev/ttyS7 uart 16550A port 0x03f8 irq 4 baud_base 115200 spd_cust SAK Fourport "
         "hup_notify skip_test auto_irq split_termios session_lockout pgrp_lockout "
         "callout_nohup low_latency\n"},
        {"normal, only level-2 words",
         {{"flags", "0x0040"}},
         "",
         "/dev/ttyS7, UART: 16550A, Port: 0x03f8, IRQ: 4\n"},
        {"brief, only level-2 words",
         {{"flags", "0x0040"}},
         "-b",
         "/dev/ttyS7 at 0x03f8 (irq = 4) is a 16550A\n"},
        // Speed fields without a word and a bit no row names leave the flags line out.
        {"all, speed field 0x1020",
         {{"flags", "0x1820"}},
         "-a",
         "/dev/ttyS7, Line 0, UART: 16550A, Port: 0x03f8, IRQ: 4\n"
         "\tBaud_base: 115200, close_delay: 50, divisor: 0\n"
         "\tclosing_wait: 3000\n\n\n"},
        {"normal, speed field 0x1030",
         {{"flags", "0x1030"}},
         "",
         "/dev/ttyS7, UART: 16550A, Port: 0x03f8, IRQ: 4\n"},
        {"one line, speed field 0x1030",
         {{"flags", "0x1030"}},
         "-G",
         "/dev/ttyS7 uart 16550A port 0x03f8 irq 4 baud_base 115200\n"},
        {"spd_warp and spd_shi",
         {{"flags", "0x1010"}},
         "",
         "/dev/ttyS7, UART: 16550A, Port: 0x03f8, IRQ: 4, Flags: spd_warp\n"},
        {"brief, spd_shi",
         {{"flags", "0x1000"}},
         "-b",
         "/dev/ttyS7 at 0x03f8 (irq = 4) is a 16550A (spd_shi)\n"},
        // Type 0: nothing at brief, "unknown" elsewhere; codes without a row are "undefined".
        {"brief, type 0", {{"type", "0"}, {"flags", "0x4"}}, "-b", ""},
        {"normal, type 0",
         {{"type", "0"}},
         "",
         "/dev/ttyS7, UART: unknown, Port: 0x03f8, IRQ: 4\n"},
        {"brief, type 9", {{"type", "9"}}, "-b", "/dev/ttyS7 at 0x03f8 (irq = 4) is a undefined\n"},
        {"normal, type 10",
         {{"type", "10"}},
         "",
         "/dev/ttyS7, UART: 16950/954, Port: 0x03f8, IRQ: 4\n"},
        {"normal, irq 9",
         {{"irq", "9"}},
         "",
         "/dev/ttyS7, UART: 16550A, Port: 0x03f8, IRQ: " + SHOWN_NINE + "\n"},
        {"brief, irq 9",
         {{"irq", "9"}},
         "-b",
         "/dev/ttyS7 at 0x03f8 (irq = " + SHOWN_NINE + ") is a 16550A\n"},
        {"one line, irq 9",
         {{"irq", "9"}},
         "-G",
         "/dev/ttyS7 uart 16550A port 0x03f8 irq " + SHOWN_NINE + " baud_base 115200 spd_normal\n"},
        {"all, irq 9, closing_wait 0, large port",
         {{"irq", "9"},
          {"closing_wait", "0"},
          {"port", "0x1e0f8"},
          {"custom_divisor", "-3"},
          {"close_delay", "65535"}},
         "-a",
         "/dev/ttyS7, Line 0, UART: 16550A, Port: 0x1e0f8, IRQ: " + SHOWN_NINE +
             "\n"
             "\tBaud_base: 115200, close_delay: 65535, divisor: -3\n"
             "\tclosing_wait: infinite\n"
             "\tFlags: spd_normal\n\n"},
        {"all, closing_wait none",
         {{"closing_wait", "65535"}, {"port", "0"}},
         "-a",
         "/dev/ttyS7, Line 0, UART: 16550A, Port: 0x0000, IRQ: 4\n"
         "\tBaud_base: 115200, close_delay: 50, divisor: 0\n"
         "\tclosing_wait: none\n"
         "\tFlags: spd_normal\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new port per row keeps one row's fields and request log out of the next.
        EmulatedPort port(with(standard_port(), c.changes));
        std::vector<std::string> args;
        // The normal level must add no word at all: an empty string would reach the program as an
        // argument of its own.
        if (!c.level.empty())
            args.push_back(c.level);
        args.push_back(port.path());
        // Status 0 and an empty standard error are expected even of the row that prints nothing,
        // type 0 with -b.
        expect_result(port.run(args), 0, c.out, "");
        // A report only reads: the last read of ESP is the all level's, and
        // the RS-485 question (a set of no record) that of all and one-line.
        for (const auto& line : port.ioctls())
            EXPECT_TRUE(line == "TIOCGSERIAL" || line == "TIOCGHAYESESP -> ENOTTY" ||
                        line == "TIOCSRS485 null -> ENOTTY")
                << line;
    }
}

// A port on interrupt 9, saved with -G and given back, stays on 9.
TEST(Report, TheOneLineFormPutsAPortOnInterruptNineBackOnNine) {
    EmulatedPort port(with(standard_port(), {{"irq", "9"}}));
    auto saved = port.run({"-G", port.path()});
    ASSERT_EQ(saved.status, 0) << st::describe(saved);
    // Moving the port to 4 first gives the last check its meaning: without it the port would be on
    // 9 whether or not the saved words took effect.
    expect_result(port.run({port.path(), "irq", "4"}), 0, "", "");
    std::vector<std::string> words;
    // Cuts the line at blanks and at the closing newline. end lands on the character after a word
    // and pos moves one past it. After the last word pos equals the text's size, which is no
    // longer below size() - 1, so the loop ends without adding an empty word. The text has to end
    // in a newline for this.
    for (size_t pos = 0, end; pos < saved.out.size() - 1; pos = end + 1) {
        end = saved.out.find_first_of(" \n", pos);
        words.push_back(saved.out.substr(pos, end - pos));
    }
    // The saved line begins with the device path, so its words are a full command line as they
    // stand.
    expect_result(port.run(words), 0, "", "");
    EXPECT_EQ(port.state().at("irq"), "9");
}

// An on-chip UART as an arm64 board has it: a PL011, type 32 (no name here),
// memory-mapped, and none of the old requests.
TEST(Report, AnOnChipUartsOneLineFormLeavesTheTypeOutAndIsTakenBack) {
    // State values are decimal text: to_string turns 0x10000000 into 268435456 and 0x9000000 into
    // 150994944. The same map is the start state and, further down, the list of fields that must
    // come back unchanged.
    Fields pl011 = {{"type", "32"},
                    {"line", "0"},
                    {"port", "0"},
                    {"irq", "13"},
                    {"flags", std::to_string(0x10000000)},
                    {"xmit_fifo_size", "16"},
                    {"baud_base", "1500000"},
                    {"close_delay", "50"},
                    {"closing_wait", "3000"},
                    {"custom_divisor", "0"},
                    {"io_type", "2"},
                    {"iomem_base", std::to_string(0x9000000)}};
    // The fail parameter lists pairs of request and errno, joined by commas. The last argument
    // puts the port at another path than the usual /dev/ttyS7.
    EmulatedPort port(pl011,
                      {{"fail",
                        "TIOCSERGWILD:ENOTTY,TIOCSERSWILD:ENOTTY,TIOCSERGETMULTI:ENOTTY,"
                        "TIOCSERSETMULTI:ENOTTY"}},
                      "/dev/ttyAMA0");
    auto saved = port.run({"-G", port.path()});
    expect_result(saved, 0, "/dev/ttyAMA0 port 0x0000 irq 13 baud_base 1500000 spd_normal\n", "");
    expect_result(port.run({port.path()}), 0,
                  "/dev/ttyAMA0, UART: undefined, Port: 0x0000, IRQ: 13\n", "");
    expect_result(port.run({"-b", port.path()}), 0,
                  "/dev/ttyAMA0 at 0x0000 (irq = 13) is a undefined\n", "");
    // The option stands ahead of the device path, which is the first word cut from the saved line.
    std::vector<std::string> words = {"-z"};
    for (size_t pos = 0, end; pos < saved.out.size() - 1; pos = end + 1) {
        end = saved.out.find_first_of(" \n", pos);
        words.push_back(saved.out.substr(pos, end - pos));
    }
    expect_result(port.run(words), 0, "", "");
    Fields now = port.state();
    // operator[] adds an empty entry for a field the state lacks, so a lost field shows up as a
    // mismatch under its own name and the remaining fields are still compared.
    for (const auto& [k, v] : pl011)
        EXPECT_EQ(now[k], v) << k;
    // Here the refused wild-interrupt requests matter: the text is that of ENOTTY and the status
    // is 1, while the reports above succeeded on the same port.
    expect_result(port.run({"-W", port.path()}), 1, "",
                  "Cannot scan for wild interrupts: Inappropriate ioctl for device\n");
}

// Good lines go to standard output and failures to standard error in argument order, and the
// status stays 0 although three of the five arguments fail.
TEST(Report, ReportModeGoesOnPastPortsThatFail) {
    EmulatedPort port;
    st::Emulation& emu = port.emulation();
    std::string broken_state = port.dir().file("broken.state");
    // The type alone is enough in this file, as neither device using it gets as far as a report:
    // one fails at its read, the other at its open.
    st::write_file(broken_state, "type=4\n");
    emu.add_device("/dev/ttyS8", "serial", {{"state", broken_state}, {"fail", "TIOCGSERIAL:EIO"}});
    emu.add_device("/dev/ttyS9", "serial", {{"state", broken_state}, {"open_errno", "EACCES"}});
    // The working port comes first and last, so the second brief line proves that the run went on
    // after the failures.
    auto r = port.run(
        {"-g", "-b", port.path(), "/nonexistent/ttyS1", "/dev/ttyS8", "/dev/ttyS9", port.path()});
    std::string brief = "/dev/ttyS7 at 0x03f8 (irq = 4) is a 16550A\n";
    expect_result(r, 0, brief + brief,
                  "/nonexistent/ttyS1: No such file or directory\n"
                  "Cannot get serial info: Input/output error\n"
                  "/dev/ttyS9: Permission denied\n");
    // The port whose read failed was closed again.
    auto log = port.log_lines();
    auto failed = std::find(log.begin(), log.end(), "ioctl /dev/ttyS8 TIOCGSERIAL -> EIO");
    // This check and the next stop the test before the dereference below, one for a line that was
    // not found and one for a line with nothing after it.
    ASSERT_NE(failed, log.end());
    ASSERT_NE(failed + 1, log.end());
    EXPECT_EQ(*(failed + 1), "close /dev/ttyS8");
}

TEST(Report, OpensTheNodeForReadingAndWritingWithoutBlocking) {
    EmulatedPort port;
    port.run({port.path()});
    auto log = port.log_lines();
    ASSERT_FALSE(log.empty());
    // Without nonblock an open of a serial line can wait for carrier, and without noctty the port
    // could become the caller's controlling terminal.
    EXPECT_EQ(log.front(), "open /dev/ttyS7 rw nonblock noctty");
    EXPECT_EQ(log.back(), "close /dev/ttyS7");
}

// The real port, read-only: its figures must match what the kernel says in sysfs.
std::string sysfs(const std::string& name) {
    // A file that cannot be opened gives an empty string, because the failed getline leaves value
    // empty; the real-port test relies on that to skip. getline also drops the newline.
    std::ifstream in("/sys/class/tty/ttyS0/" + name);
    std::string value;
    std::getline(in, value);
    return value;
}

// A port that cannot be opened, read or found in sysfs skips the test. A port that can be read but
// is not a 16550A with the expected flags fails it, since the expected text is spelled out for
// that kind.
TEST(RealPort, ReportsTtyS0AtEveryLevelAsTheKernelSeesIt) {
    if (auto emulator = sysforge::testing::user_mode_emulator(); !emulator.empty())
        GTEST_SKIP() << emulator << " passes only the first word of TIOCGSERIAL's record through, "
                     << "so a real port cannot be read under it";
    int fd = ::open("/dev/ttyS0", O_RDWR | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        GTEST_SKIP() << "/dev/ttyS0 cannot be opened: " << std::strerror(errno);
    serial_struct ss{};
    // The result is kept so that the descriptor is closed before the skip below can leave the
    // test.
    int got = ::ioctl(fd, TIOCGSERIAL, &ss);
    ::close(fd);
    if (got < 0)
        GTEST_SKIP() << "/dev/ttyS0 does not answer TIOCGSERIAL";
    // Has to come before the conversions below: stoi and its relatives throw on empty text.
    if (sysfs("type").empty())
        GTEST_SKIP() << "no /sys/class/tty/ttyS0";

    int type = std::stoi(sysfs("type"));
    // Base 16 takes the text with or without a 0x prefix, so 0x3F8 becomes 1016.
    unsigned port = static_cast<unsigned>(std::stoul(sysfs("port"), nullptr, 16));
    int irq = std::stoi(sysfs("irq"));
    long flags = std::stol(sysfs("flags"), nullptr, 16);
    // The UART divides its input clock by 16: a uartclk of 1843200 gives a base rate of 115200.
    long baud_base = std::stol(sysfs("uartclk")) / 16;
    int shown_irq = irq == 9 ? std::stoi(SHOWN_NINE) : irq;
    char port_text[16];
    // The precision asks for at least four digits, so 0x3f8 becomes 0x03f8. The longest result, 0x
    // with eight digits and the terminator, takes 11 of the 16 bytes.
    std::snprintf(port_text, sizeof port_text, "0x%.4x", port);
    ASSERT_EQ(type, 4) << "this test knows the names of a 16550A only";
    // The mask keeps the low fourteen bits, up to low_latency at 0x2000, and ignores those above:
    // 0x10000040 passes. The speed bits must be clear too, hence spd_normal in the texts below.
    ASSERT_EQ(flags & 0x3fff, 0x0040) << "this test expects skip_test as the only flag word";

    auto run = [](std::vector<std::string> args) { return st::run(st::lineconf_path(), args); };
    expect_result(run({"-G", "/dev/ttyS0"}), 0,
                  "/dev/ttyS0 uart 16550A port " + std::string(port_text) + " irq " +
                      std::to_string(irq) + " baud_base " + std::to_string(baud_base) +
                      " spd_normal skip_test\n",
                  "");
    expect_result(run({"/dev/ttyS0"}), 0,
                  "/dev/ttyS0, UART: 16550A, Port: " + std::string(port_text) +
                      ", IRQ: " + std::to_string(shown_irq) + "\n",
                  "");
    expect_result(run({"-b", "/dev/ttyS0"}), 0,
                  "/dev/ttyS0 at " + std::string(port_text) +
                      " (irq = " + std::to_string(shown_irq) + ") is a 16550A\n",
                  "");
    // The report has words for two values, 0 and 65535; other figures are expected just as sysfs
    // gives them.
    std::string closing_wait = sysfs("closing_wait");
    if (closing_wait == "0")
        closing_wait = "infinite";
    else if (closing_wait == "65535")
        closing_wait = "none";
    // Today's kernels have no Hayes ESP driver: the all level leaves the block out.
    expect_result(
        run({"-a", "/dev/ttyS0"}), 0,
        "/dev/ttyS0, Line " + sysfs("line") + ", UART: 16550A, Port: " + std::string(port_text) +
            ", IRQ: " + std::to_string(shown_irq) + "\n\tBaud_base: " + std::to_string(baud_base) +
            ", close_delay: " + sysfs("close_delay") + ", divisor: " + sysfs("custom_divisor") +
            "\n\tclosing_wait: " + closing_wait + "\n\tFlags: spd_normal skip_test\n\n",
        "");
}

}  // namespace
}  // namespace lineconf_tests
