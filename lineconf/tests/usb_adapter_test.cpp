// SPDX-License-Identifier: GPL-2.0-or-later
// lineconf on an FTDI USB serial adapter, the commonest serial port today: its
// driver takes any record and keeps only part of it, so lineconf must say which
// of the words it did not keep.
#include <unistd.h>

#include <gtest/gtest.h>

#include "emulated_port.h"

namespace lineconf_tests {
namespace {

// Serves both as the device argument and as the start of the expected messages, so the two must
// stay the same path.
const std::string USB = "/dev/ttyUSB0";
const std::string ENOTTY_TEXT = "Inappropriate ioctl for device";

// What ftdi_sio holds for an adapter that nobody has changed.
Fields fresh_adapter() {
    // Other fields are left to the emulated driver: the reports below still show baud_base
    // 24000000, close_delay 50 and closing_wait 3000.
    return {{"line", "0"}, {"flags", "0"}, {"custom_divisor", "0"}};
}

// An emulated port that sits at the USB path and answers as ftdi_sio; tests vary only its starting
// fields and the remaining parameters.
class Adapter : public EmulatedPort {
  public:
    explicit Adapter(const Fields& fields = fresh_adapter(),
                     std::map<std::string, std::string> params = {})
        : EmulatedPort(fields, with_driver(std::move(params)), USB) {}

  private:
    // Static because it runs while the base class is still being constructed, before there is an
    // object to call it on.
    static std::map<std::string, std::string> with_driver(std::map<std::string, std::string> p) {
        // Set last, so a "driver" entry from the caller is overwritten.
        p["driver"] = "ftdi_sio";
        return p;
    }
};

// One refused field makes one line, so several are joined in the order the program reports them:
// not_kept("irq 3; it holds 0") gives "/dev/ttyUSB0: the driver did not keep irq 3; it holds 0".
std::string not_kept(const std::string& what) {
    return USB + ": the driver did not keep " + what + "\n";
}

TEST(UsbAdapter, EveryReportLevel) {
    struct Case {
        std::string level;
        std::string out;
    } cases[] = {
        {"-G", USB + " uart unknown port 0x0000 irq 0 baud_base 24000000 spd_normal\n"},
        {"", USB + ", UART: unknown, Port: 0x0000, IRQ: 0\n"},
        // Its type is unknown: the brief level has nothing to say about it.
        {"-b", ""},
        {"-a", USB + ", Line 0, UART: unknown, Port: 0x0000, IRQ: 0\n"
                     "\tBaud_base: 24000000, close_delay: 50, divisor: 0\n"
                     "\tclosing_wait: 3000\n"
                     "\tFlags: spd_normal\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        Adapter usb;
        std::vector<std::string> args;
        // An empty level stands for no option; passing it on would hand the program an empty
        // argument instead.
        if (!c.level.empty())
            args.push_back(c.level);
        args.push_back(USB);
        expect_result(usb.run(args), 0, c.out, "");
    }
}

// Each case starts from flags 0x1000, a speed bit. Speed words replace the field under 0x1030, so
// spd_cust alone leaves 0x30, which is 48, and with low_latency 0x2030. sak only adds 4, giving
// 4100, while -z drops the old bit and leaves 1 + 8 = 9.
TEST(UsbAdapter, WordsTheDriverKeepsAndWordsItDoesNot) {
    struct Case {
        const char* name;
        std::vector<std::string> words;
        int status;
        std::string err;
        Fields expect;  // what the driver holds afterwards, besides what it held
    } cases[] = {
        {"what users set there",
         {"spd_cust", "divisor", "12", "low_latency", "close_delay", "10", "closing_wait", "none"},
         0,
         "",
         {{"flags", std::to_string(0x2030)},
          {"custom_divisor", "12"},
          {"close_delay", "10"},
          {"closing_wait", "65535"}}},
        {"port, irq and base are not the adapter's",
         {"port", "0x2f8", "irq", "3", "baud_base", "115200"},
         1,
         not_kept("port 0x02f8; it holds 0x0000") + not_kept("irq 3; it holds 0") +
             not_kept("baud_base 115200; it holds 24000000"),
         {}},
        // The 8250 habit: the divisor is kept but counts from 24000000, so the line would run at
        // 2000000 baud, not 9600; saying so is the point.
        {"the divisor is taken from the driver's base",
         {"baud_base", "115200", "spd_cust", "divisor", "12"},
         1,
         not_kept("baud_base 115200; it holds 24000000"),
         {{"flags", "48"}, {"custom_divisor", "12"}}},
        {"nor is the type",
         {"uart", "16550A", "sak"},
         1,
         not_kept("uart 16550A; it holds unknown"),
         {{"flags", "4100"}}},
        {"what it holds already is kept",
         {"uart", "unknown", "port", "0", "irq", "0", "baud_base", "24000000"},
         0,
         "",
         {}},
        {"-z and flags it keeps", {"-z", "hup_notify", "split_termios"}, 0, "", {{"flags", "9"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fields start = fresh_adapter();
        start["flags"] = "0x1000";
        Adapter usb(start);
        // Options may stand after the device.
        std::vector<std::string> args = {USB};
        args.insert(args.end(), c.words.begin(), c.words.end());
        expect_result(usb.run(args), c.status, "", c.err);
        Fields want = start;
        // Even a case that names no flag writes the whole record back, so the text "0x1000" comes
        // back in decimal.
        if (!c.expect.count("flags"))
            want["flags"] = "4096";  // rewritten as a number
        // Laid over the starting fields, so whatever a case does not list must be unchanged.
        for (const auto& [k, v] : c.expect)
            want[k] = v;
        Fields held = usb.state();
        // A field missing from the state reads as an empty string here and fails the comparison.
        for (const auto& [k, v] : want)
            EXPECT_EQ(held[k], v) << k;
        // Nothing is retried or undone: one write, one read back.
        std::vector<std::string> calls;
        // Keeps the request name and cuts its arguments; a line without a blank is taken whole,
        // since find then gives npos.
        for (const auto& line : usb.ioctls())
            calls.push_back(line.substr(0, line.find(' ')));
        EXPECT_EQ(calls, (std::vector<std::string>{"TIOCGSERIAL", "TIOCSSERIAL", "TIOCGSERIAL"}));
    }
}

TEST(UsbAdapter, TheOldRequestsAreUnknownThereAndWhatCameBeforeStays) {
    struct Case {
        std::vector<std::string> args;
        std::string out, err;
    } cases[] = {
        {{USB, "low_latency", "autoconfig"},
         "",
         "Cannot autoconfigure port: " + ENOTTY_TEXT + "\n"},
        {{USB, "low_latency", "get_multiport"},
         "",
         "Cannot get multiport config: " + ENOTTY_TEXT + "\n"},
        {{USB, "low_latency", "set_multiport", "port1", "0x2e8"},
         "",
         "Cannot get multiport config: " + ENOTTY_TEXT + "\n"},
        {{"-W", USB}, "", "Cannot scan for wild interrupts: " + ENOTTY_TEXT + "\n"},
        {{USB, "low_latency", "rx_trigger", "8"},
         "\nError: rx_trigger, tx_trigger, flow_off, flow_on, rx_timeout, and dma_channel\n"
         "are only valid for Hayes ESP ports.\n\n",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        Adapter usb;
        expect_result(usb.run(c.args), 1, c.out, c.err);
        // The order of the tests matters: the -W case has only two arguments, and the first test
        // being false keeps args[2] from being read. An ESP word is refused before the write, so
        // flags stay 0; in the other cases low_latency has already been stored as 0x2000, which is
        // 8192.
        bool written_first = c.args[1] == "low_latency" && c.args[2] != "rx_trigger";
        EXPECT_EQ(usb.field("flags"), written_first ? "8192" : "0");
    }
}

// With no adapter a plain report still ends with 0, but a change ends with 201.
TEST(UsbAdapter, AMissingAdapterAndAnOrdinaryUser) {
    Adapter gone(fresh_adapter(), {{"adapter", "none"}});
    expect_result(gone.run({USB}), 0, "", USB + ": No such device or address\n");
    expect_result(gone.run({USB, "low_latency"}), 201, "", USB + ": No such device or address\n");

    // Switching to another uid needs root. The checks above have already run by now, so only the
    // rest is skipped.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run lineconf as another user";
    Adapter usb(fresh_adapter(), {{"privileged", "auto"}});
    usb.share_with_users();
    st::ProcessOptions user;
    user.uid = 65534;
    user.gid = 65534;
    // The runs share one adapter. An ordinary user may change the speed flags, the divisor and
    // low_latency, but close_delay and sak are refused with EPERM.
    expect_result(usb.run({USB, "spd_cust", "divisor", "3", "low_latency"}, user), 0, "", "");
    EXPECT_EQ(usb.field("flags"), std::to_string(0x2030));
    EXPECT_EQ(usb.field("custom_divisor"), "3");
    expect_result(usb.run({USB, "close_delay", "10"}, user), 1, "",
                  "Cannot set serial info: Operation not permitted\n");
    expect_result(usb.run({USB, "sak"}, user), 1, "",
                  "Cannot set serial info: Operation not permitted\n");
    // As for root, the fields it ignores are named.
    expect_result(usb.run({USB, "irq", "5"}, user), 1, "", not_kept("irq 5; it holds 0"));
}

// The one-line form, given back, puts the flags back and is accepted whole.
TEST(UsbAdapter, TheOneLineFormRestoresTheFlags) {
    Adapter usb;
    expect_result(usb.run({USB, "spd_cust", "low_latency", "callout_nohup"}), 0, "", "");
    auto saved = usb.run({"-G", USB});
    // An assertion that stops the test, because the words below are cut from this text and the
    // loop's size() - 1 would wrap around on an empty one.
    ASSERT_EQ(saved.out, USB +
                             " uart unknown port 0x0000 irq 0 baud_base 24000000 spd_cust "
                             "callout_nohup low_latency\n");
    Fields kept = usb.state();
    // Replaces the speed, clears one flag and adds another, so that restoring has to undo each
    // kind of change.
    expect_result(usb.run({USB, "spd_hi", "^low_latency", "sak"}), 0, "", "");
    // Without -z the sak just added would survive, as the saved line does not mention it.
    std::vector<std::string> words = {"-z"};
    // Cuts at blanks and at the final newline, which ends the last word and puts pos past the
    // limit. The first word is the device path itself, so it needs no separate argument.
    for (size_t pos = 0, end; pos < saved.out.size() - 1; pos = end + 1) {
        end = saved.out.find_first_of(" \n", pos);
        words.push_back(saved.out.substr(pos, end - pos));
    }
    // The uart, port, irq and baud_base words name what the driver already holds, so none is
    // reported as not kept.
    expect_result(usb.run(words), 0, "", "");
    EXPECT_EQ(usb.state(), kept);
}

}  // namespace
}  // namespace lineconf_tests
