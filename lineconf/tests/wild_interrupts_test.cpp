// SPDX-License-Identifier: GPL-2.0-or-later
// The wild-interrupt scan on the emulated port, and the roads of today's
// kernels on the real one.
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "build_paths.h"
#include "emulated_port.h"
#include "process.h"

namespace lineconf_tests {
namespace {

TEST(WildInterrupts, MasksAndTheQuietAndVerboseOptions) {
    struct Case {
        const char* mask;
        std::vector<std::string> options;
        std::string out;
    } cases[] = {
        {"0x18", {}, "Wild interrupts found:  3 4\n"},
        {"0x18", {"-v"}, "Wild interrupts found:  3 4\n"},
        {"0x18", {"-q"}, ""},
        {"0x18", {"-q", "-v"}, ""},
        {"0", {}, ""},
        {"0", {"-v"}, "No wild interrupts found.\n"},
        {"0", {"-v", "-q"}, ""},
        {"1", {}, "Wild interrupts found:  0\n"},
        {"0x80000000", {}, "Wild interrupts found:  31\n"},
        {"0x80000401", {}, "Wild interrupts found:  0 10 31\n"},
        {"-1",
         {},
         "Wild interrupts found:  0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 "
         "21 22 23 24 25 26 27 28 29 30 31\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mask) + " " + testing::PrintToString(c.options));
        EmulatedPort port(standard_port(), {{"wild_mask", c.mask}});
        auto args = c.options;
        args.insert(args.begin(), "-W");
        args.push_back(port.path());
        args.push_back("sak");  // ignored
        expect_result(port.run(args), 0, c.out, "");
        // The scan is asked for with all bits set, then the mask is read; the port is not changed.
        EXPECT_EQ(port.ioctls(),
                  (std::vector<std::string>{"TIOCSERSWILD ff ff ff ff", "TIOCSERGWILD"}));
        auto after = port.state();
        EXPECT_EQ(after["wild"], "-1");
        after.erase("wild");
        EXPECT_EQ(after, standard_port());
        EXPECT_EQ(port.log_lines().back(), "close /dev/ttyS7");
    }
}

TEST(WildInterrupts, FailuresEndWithStatusOneEvenWhenQuiet) {
    const std::string enotty = "Inappropriate ioctl for device";
    struct Case {
        std::map<std::string, std::string> params;
        std::string device;
        std::string err;
    } cases[] = {
        {{{"fail", "TIOCSERSWILD:ENOTTY"}},
         "/dev/ttyS7",
         "Cannot scan for wild interrupts: " + enotty + "\n"},
        {{{"fail", "TIOCSERGWILD:ENOTTY"}},
         "/dev/ttyS7",
         "Cannot get wild interrupt mask: " + enotty + "\n"},
        // Not 201, and no silence for a missing device even with -b.
        {{}, "/nonexistent/ttyS1", "/nonexistent/ttyS1: No such file or directory\n"},
        {{{"open_errno", "EACCES"}}, "/dev/ttyS7", "/dev/ttyS7: Permission denied\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        EmulatedPort port(standard_port(), c.params);
        expect_result(port.run({"-W", "-q", "-b", c.device}), 1, "", c.err);
    }
}

// Empty when the port's record was read; otherwise why not.
std::string read_real_port(serial_struct* ss) {
    int fd = ::open("/dev/ttyS0", O_RDWR | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return std::string("/dev/ttyS0 cannot be opened: ") + std::strerror(errno);
    bool ok = ::ioctl(fd, TIOCGSERIAL, ss) == 0;
    ::close(fd);
    return ok ? "" : "/dev/ttyS0 does not answer TIOCGSERIAL";
}

// On the real port only roads that write nothing: an ESP word is refused when
// the ESP record cannot be read, before anything is written. (get_multiport and
// set_multiport write the serial record back first, and -W asks the driver to
// scan, so they are tested on the emulated port only.)
TEST(RealPort, EspWordsOnTodaysKernelAreRefusedWithoutWriting) {
    serial_struct before{};
    if (std::string why = read_real_port(&before); !why.empty())
        GTEST_SKIP() << why;
    int fd = ::open("/dev/ttyS0", O_RDWR | O_NONBLOCK | O_NOCTTY);
    ASSERT_GE(fd, 0);
    unsigned char esp[12] = {};
    int got = ::ioctl(fd, 0x545E, esp);
    ::close(fd);
    if (got == 0)
        GTEST_SKIP() << "/dev/ttyS0 is a Hayes ESP port; this test is for ports without one";
    auto r = st::run(st::lineconf_path(), {"/dev/ttyS0", "rx_trigger", "8"});
    expect_result(r, 1,
                  "\nError: rx_trigger, tx_trigger, flow_off, flow_on, rx_timeout, and "
                  "dma_channel\nare only valid for Hayes ESP ports.\n\n",
                  "");
    serial_struct after{};
    ASSERT_EQ(read_real_port(&after), "");
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
}

}  // namespace
}  // namespace lineconf_tests
