// SPDX-License-Identifier: GPL-2.0-or-later
// The entry point: options, usage text, version line and the choice of road.
#include <linux/serial.h>

#include <gtest/gtest.h>

#include "build_paths.h"
#include "emulated_port.h"
#include "process.h"

namespace lineconf_tests {
namespace {

// Runs the built program with option lines and compares its whole standard output, standard error
// and status with fixed text. The expected usage text is built here around the name the program
// was started under, which appears in it twice. Where an emulated port takes part, its ioctl log
// also shows whether the port was touched. That log grows over the runs made on one port, so a
// check of it covers every run before it in the same test.
std::string usage_for(const std::string& name) {
    // The comparison is byte for byte, so tabs and spellings here change only together with the
    // program's. The addressing lines depend on the same SER_RS485_ADDRB macro as the rows of the
    // keyword table.
    return "lineconf version 2.17, 27-Jan-2000\n\n"
           "usage:\t " +
           name +
           " serial-device -abqvVWz [cmd1 [arg]] ... \n"
           "\t " +
           name +
           " -g [-abGv] device1 ...\n\n"
           "Available commands: (* = Takes an argument)\n"
           "\t\t(^ = can be preceded by a '^' to turn off the option)\n"
           "\t* port\t\tset the I/O port\n"
           "\t* irq\t\tset the interrupt\n"
           "\t* uart\t\tset UART type (none, 8250, 16450, 16550, 16550A,\n"
           "\t\t\t16650, 16650V2, 16750, 16850, 16950, 16954)\n"
           "\t* baud_base\tset base baud rate (CLOCK_FREQ / 16)\n"
           "\t* divisor\tset the custom divisor (see spd_custom)\n"
           "\t* close_delay\tset the amount of time (in 1/100 of a\n"
           "\t\t\t\tsecond) that DTR should be kept low\n"
           "\t\t\t\twhile being closed\n"
           "\t* closing_wait\tset the amount of time (in 1/100 of a\n"
           "\t\t\t\tsecond) that the serial port should wait for\n"
           "\t\t\t\tdata to be drained while being closed.\n"
           "\t^ fourport\tconfigure the port as an AST Fourport\n"
           "\t  autoconfig\tautomatically configure the serial port\n"
           "\t^ auto_irq\ttry to determine irq during autoconfiguration\n"
           "\t^ skip_test\tskip UART test during autoconfiguration\n"
           "\n"
           "\t^ sak\t\tset the break key as the Secure Attention Key\n"
           "\t^ session_lockout Lock out callout port across different sessions\n"
           "\t^ pgrp_lockout\tLock out callout port across different process groups\n"
           "\t^ callout_nohup\tDon't hangup the tty when carrier detect drops\n"
           "\t\t\t\t on the callout device\n"
           "\t^ split_termios Use separate termios for callout and dailin lines\n"
           "\t^ hup_notify\tNotify a process blocked on opening a dial in line\n"
           "\t\t\t\twhen a process has finished using a callout\n"
           "\t\t\t\tline by returning EAGAIN to the open.\n"
           "\t^ low_latency\tMinimize receive latency at the cost of greater\n"
           "\t\t\t\tCPU utilization.\n"
           "\t  get_multiport\tDisplay the multiport configuration\n"
           "\t  set_multiport\tSet the multiport configuration\n"
           "\n"
           "\t* rx_trigger\tSet RX trigger level (ESP-only)\n"
           "\t* tx_trigger\tSet TX trigger level (ESP-only)\n"
           "\t* flow_off\tSet hardware flow off level (ESP-only)\n"
           "\t* flow_on\tSet hardware flow on level (ESP-only)\n"
           "\t* rx_timeout\tSet receive timeout (ESP-only)\n"
           "\t* dma_channel\tSet DMA channel (ESP-only)\n"
           "\n"
           "\t  spd_hi\tuse 56kb instead of 38.4kb\n"
           "\t  spd_vhi\tuse 115kb instead of 38.4kb\n"
           "\t  spd_shi\tuse 230kb instead of 38.4kb\n"
           "\t  spd_warp\tuse 460kb instead of 38.4kb\n"
           "\t  spd_cust\tuse the custom divisor to set the speed at 38.4kb\n"
           "\t\t\t\t(baud rate = baud_base / custom_divisor)\n"
           "\t  spd_normal\tuse 38.4kb when a buad rate of 38.4kb is selected\n"
           "\n"
           "\t^ rs485\t\tRS-485 mode: the driver switches RTS for each send\n"
           "\t^ rts_on_send\tRTS on while sending (RS-485)\n"
           "\t^ rts_after_send RTS on after sending (RS-485)\n"
           "\t^ rx_during_tx\treceive while sending (RS-485)\n"
           "\t^ terminate_bus\tswitch the bus termination on (RS-485)\n"
           "\t* delay_rts_before_send\tmilliseconds from RTS to the first bit (RS-485)\n"
           "\t* delay_rts_after_send\tmilliseconds from the last bit to RTS (RS-485)\n"
#ifdef SER_RS485_ADDRB
           "\t^ addrb\t\t9-bit addressing, with its addresses (RS-485)\n"
           "\t* addr_recv\treceive only frames for this address;\n"
           "\t\t\t\t^addr_recv: all frames (RS-485)\n"
           "\t* addr_dest\tsend frames to this address;\n"
           "\t\t\t\t^addr_dest: none (RS-485)\n"
#endif
           "\n"
           "Use a leading '0x' for hex numbers.\n"
           "CAUTION: Using an invalid port can lock up your machine!\n";
}

// The default report of standard_port(): port 1016 is 0x03f8, type 4 is 16550A, and with flags 0
// there is no Flags part.
const std::string normal_line = "/dev/ttyS7, UART: 16550A, Port: 0x03f8, IRQ: 4\n";

// The program file and argv[0] differ here, so the text can only have taken its name from argv[0].
// The directory and the space must both survive. A run without any arguments ends with status 1.
TEST(Entry, UsageTextCarriesTheInvokedNameUnchanged) {
    st::ProcessOptions options;
    options.program = st::lineconf_path();
    options.argv = {"/sbin/odd name"};
    auto r = st::run_process(options);
    expect_result(r, 1, "", usage_for("/sbin/odd name"));
}

// The four lines put -V alone, after a device, before an unknown option and joined with another
// letter. The unknown -x after it is not complained about, and the status is 0.
TEST(Entry, VersionLineOnStandardErrorWinsOverEverythingAfterIt) {
    EmulatedPort port;
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-V"}, {port.path(), "-V", "sak"}, {"-g", "-V", "-x"}, {"-Va"}}) {
        auto r = port.run(args);
        expect_result(r, 0, "", "lineconf version 2.17, 27-Jan-2000\n");
    }
    // Nothing touched the port.
    EXPECT_TRUE(port.ioctls().empty());
}

// These runs are started under the program's own path, so the path stands both in the usage text
// and before the invalid option message. That message comes first and the full usage text follows
// it.
TEST(Entry, UsageForMissingDevicesAndUnknownOptions) {
    const std::string path = st::lineconf_path();
    const std::string usage = usage_for(path);
    EmulatedPort port;
    // The first three lines have options but no device left over, and "--" by itself is no device
    // either.
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-a"}, usage},
        {{"-W", "-v"}, usage},
        {{"--"}, usage},
        {{"-x", port.path()}, path + ": invalid option -- 'x'\n" + usage},
        // A negative number after a command word is taken for options.
        {{port.path(), "irq", "-5"}, path + ": invalid option -- '5'\n" + usage},
    };
    for (const auto& c : cases) {
        auto r = port.run(c.args);
        expect_result(r, 1, "", c.err);
    }
    // One port serves all five lines, so this covers them together.
    EXPECT_TRUE(port.ioctls().empty());
}

// Unlike "-a" alone, which gives the usage text and status 1, -g accepts an empty list of devices.
TEST(Entry, ReportModeWithoutDevicesPrintsNothing) {
    auto r = st::run(st::lineconf_path(), {"-g", "-a"});
    expect_result(r, 0, "", "");
}

// The steps share one port and their order counts: the check that the log holds only reads must
// come before the -W run, which makes other calls.
TEST(Entry, RoadsAndTheirOrder) {
    EmulatedPort port;
    const std::string p = port.path();
    // -g wins over -W; every argument is a device to report.
    auto r = port.run({"-W", "-g", p, p});
    expect_result(r, 0, normal_line + normal_line, "");
    // A single device is reported whatever -z and -v say, and nothing is written.
    r = port.run({"-z", "-v", p});
    // With no command words there is nothing to change, so -z leaves the flags alone and -v adds
    // no second report.
    expect_result(r, 0, normal_line, "");
    // Options after the device work, and "--" ends them.
    r = port.run({p, "-b"});
    expect_result(r, 0, "/dev/ttyS7 at 0x03f8 (irq = 4) is a 16550A\n", "");
    r = port.run({"-a", "-b", "-G", "--", p});
    // With -a, -b and -G all given, the form of -G is the one printed.
    expect_result(r, 0, "/dev/ttyS7 uart 16550A port 0x03f8 irq 4 baud_base 115200 spd_normal\n",
                  "");
    // Reports only read (the RS-485 question of -G sets no record).
    for (const auto& line : port.ioctls())
        EXPECT_TRUE(line == "TIOCGSERIAL" || line == "TIOCSRS485 null -> ENOTTY") << line;
    // Several devices without -g: the second is a command word.
    r = port.run({p, p});
    // The status is 1 and no report is printed, although the word is a valid device path.
    expect_result(r, 1, "", "Invalid flag: /dev/ttyS7\n");
    // -W uses only the first device.
    r = port.run({"-W", "-v", p, "/nonexistent", "sak"});
    // Neither the missing second path nor the command word gives an error, so both are ignored on
    // this road.
    expect_result(r, 0, "No wild interrupts found.\n", "");
}

}  // namespace
}  // namespace lineconf_tests
