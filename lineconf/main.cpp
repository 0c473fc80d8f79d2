// SPDX-License-Identifier: GPL-2.0-or-later
// lineconf: shows and changes the Linux serial driver's per-port settings.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <span>

#include "lineconf.h"

namespace {

using namespace lineconf;

// The command words as the usage text lists them, and its closing caution.
void print_commands(std::FILE* stream) {
    // The texts go out through fputs, so a percent sign in one would print as it stands. The
    // RS-485 address words are listed only where the kernel header defines SER_RS485_ADDRB, so the
    // list can differ between builds.
    static const char* const pieces[] = {
        "Available commands: (* = Takes an argument)\n",
        "\t\t(^ = can be preceded by a '^' to turn off the option)\n",
        "\t* port\t\tset the I/O port\n",
        "\t* irq\t\tset the interrupt\n",
        "\t* uart\t\tset UART type (none, 8250, 16450, 16550, 16550A,\n",
        "\t\t\t16650, 16650V2, 16750, 16850, 16950, 16954)\n",
        "\t* baud_base\tset base baud rate (CLOCK_FREQ / 16)\n",
        "\t* divisor\tset the custom divisor (see spd_custom)\n",
        "\t* close_delay\tset the amount of time (in 1/100 of a\n",
        "\t\t\t\tsecond) that DTR should be kept low\n",
        "\t\t\t\twhile being closed\n",
        "\t* closing_wait\tset the amount of time (in 1/100 of a\n",
        "\t\t\t\tsecond) that the serial port should wait for\n",
        "\t\t\t\tdata to be drained while being closed.\n",
        "\t^ fourport\tconfigure the port as an AST Fourport\n",
        "\t  autoconfig\tautomatically configure the serial port\n",
        "\t^ auto_irq\ttry to determine irq during autoconfiguration\n",
        "\t^ skip_test\tskip UART test during autoconfiguration\n",
        "\n",
        "\t^ sak\t\tset the break key as the Secure Attention Key\n",
        "\t^ session_lockout Lock out callout port across different sessions\n",
        "\t^ pgrp_lockout\tLock out callout port across different process groups\n",
        "\t^ callout_nohup\tDon't hangup the tty when carrier detect drops\n",
        "\t\t\t\t on the callout device\n",
        "\t^ split_termios Use separate termios for callout and dailin lines\n",
        "\t^ hup_notify\tNotify a process blocked on opening a dial in line\n",
        "\t\t\t\twhen a process has finished using a callout\n",
        "\t\t\t\tline by returning EAGAIN to the open.\n",
        "\t^ low_latency\tMinimize receive latency at the cost of greater\n",
        "\t\t\t\tCPU utilization.\n",
        "\t  get_multiport\tDisplay the multiport configuration\n",
        "\t  set_multiport\tSet the multiport configuration\n",
        "\n",
        "\t* rx_trigger\tSet RX trigger level (ESP-only)\n",
        "\t* tx_trigger\tSet TX trigger level (ESP-only)\n",
        "\t* flow_off\tSet hardware flow off level (ESP-only)\n",
        "\t* flow_on\tSet hardware flow on level (ESP-only)\n",
        "\t* rx_timeout\tSet receive timeout (ESP-only)\n",
        "\t* dma_channel\tSet DMA channel (ESP-only)\n",
        "\n",
        "\t  spd_hi\tuse 56kb instead of 38.4kb\n",
        "\t  spd_vhi\tuse 115kb instead of 38.4kb\n",
        "\t  spd_shi\tuse 230kb instead of 38.4kb\n",
        "\t  spd_warp\tuse 460kb instead of 38.4kb\n",
        "\t  spd_cust\tuse the custom divisor to set the speed at 38.4kb\n",
        "\t\t\t\t(baud rate = baud_base / custom_divisor)\n",
        "\t  spd_normal\tuse 38.4kb when a buad rate of 38.4kb is selected\n",
        "\n",
        "\t^ rs485\t\tRS-485 mode: the driver switches RTS for each send\n",
        "\t^ rts_on_send\tRTS on while sending (RS-485)\n",
        "\t^ rts_after_send RTS on after sending (RS-485)\n",
        "\t^ rx_during_tx\treceive while sending (RS-485)\n",
        "\t^ terminate_bus\tswitch the bus termination on (RS-485)\n",
        "\t* delay_rts_before_send\tmilliseconds from RTS to the first bit (RS-485)\n",
        "\t* delay_rts_after_send\tmilliseconds from the last bit to RTS (RS-485)\n",
#ifdef SER_RS485_ADDRB
        "\t^ addrb\t\t9-bit addressing, with its addresses (RS-485)\n",
        "\t* addr_recv\treceive only frames for this address;\n",
        "\t\t\t\t^addr_recv: all frames (RS-485)\n",
        "\t* addr_dest\tsend frames to this address;\n",
        "\t\t\t\t^addr_dest: none (RS-485)\n",
#endif
        "\n",
        "Use a leading '0x' for hex numbers.\n",
        "CAUTION: Using an invalid port can lock up your machine!\n",
    };
    // fputs adds no newline, so each piece has to carry its own; a new entry without one would run
    // into the entry after it.
    for (const char* piece : pieces)
        std::fputs(piece, stream);
}

// Everything goes to standard error and the status is EXIT_FAILED, so a script that reads the
// report from standard output gets nothing from a mistyped call. Callers rely on this never
// returning: run_road goes on to operands[0] right after its empty check.
[[noreturn]] void show_usage(const RunSettings& settings) {
    const char* name = settings.invoked_name;
    std::fprintf(stderr, "%s\n\n", version_banner);
    std::fprintf(stderr, "usage:\t %s serial-device -abqvVWz [cmd1 [arg]] ... \n", name);
    std::fprintf(stderr, "\t %s -g [-abGv] device1 ...\n\n", name);
    print_commands(stderr);
    end_program(EXIT_FAILED);
}

// --help: the usage, every option explained, then the command words.
[[noreturn]] void show_help(const RunSettings& settings) {
    // Unlike show_usage, this writes to standard output and ends with EXIT_DONE, since help that
    // was asked for is a result and not a failure. Both share print_commands, so a new command
    // word needs listing only once.
    const char* name = settings.invoked_name;
    std::printf("Usage: %s [-abGqvVWz] serial-device [command [argument]] ...\n", name);
    std::printf("       %s -g [-abGv] device ...\n", name);
    std::printf("       %s --help | --version\n\n", name);
    std::fputs(
        "Shows a serial port's settings, or changes them with the commands after it.\n"
        "\n"
        "Options (anywhere on the line; -- ends them):\n"
        "  -a             report everything the driver holds\n"
        "  -b             brief report: one line for a port with a known UART\n"
        "  -G             report as a lineconf command line that sets the port up again\n"
        "  -g             report every device named\n"
        "  -q             with -W: print nothing on success\n"
        "  -v             report the port again after a change; with -W, say when\n"
        "                 no wild interrupts were found\n"
        "  -V             print the version banner on standard error\n"
        "  -W             scan for wild interrupts through the device\n"
        "  -z             clear all flags before applying the commands\n"
        "  --help         show this help and exit\n"
        "  --version      show the version and exit\n"
        "Exit status: 0 done, 1 failed, 201 the device named for a change cannot be\n"
        "opened. See lineconf(8).\n"
        "\n",
        stdout);
    print_commands(stdout);
    end_program(EXIT_DONE);
}

// Runs the one road the command line chose; each road that returns has done its job.
void run_road(const RunSettings& settings, bool report_mode, bool wild_mode,
              std::span<char* const> operands) {
    // Tested before the other roads, so -g wins over -W, and with it every operand is a device and
    // none is a command word: "-g /dev/ttyS0 /dev/ttyS1" makes two reports, where without -g the
    // second name would be read as a command for the first.
    if (report_mode) {
        for (const char* device : operands)
            report_port(settings, device);
        return;
    }
    // Options alone, such as "-a", leave no operand. The check has to stay ahead of the roads
    // below, which all read operands[0].
    if (operands.empty())
        show_usage(settings);
    // The scan uses the first operand alone; words after it are neither applied nor reported.
    if (wild_mode) {
        scan_wild_interrupts(settings, operands[0]);
        return;
    }
    // A device with no words after it is a request to look, so nothing is changed here, even when
    // -z was given.
    if (operands.size() == 1) {
        report_port(settings, operands[0]);
        return;
    }
    // At least two operands are left here, so the words are never empty: "/dev/ttyS0 irq 5" has
    // three operands and hands over the device and the two words "irq" and "5".
    apply_commands(settings, operands[0], operands.subspan(1));
}

}  // namespace

int main(int argc, char** argv) {
    // This has to come before anything that opens a file or a port, because a new descriptor takes
    // the lowest free number and could otherwise become 0, 1 or 2.
    keep_standard_descriptors_taken();
    RunSettings settings;
    // A program can be started with an empty argument list, and argv[0] is then a null pointer
    // that the messages must not print.
    settings.invoked_name = argc > 0 ? argv[0] : "lineconf";
    // Ending here when there are no arguments also covers argc of 0, for which the argc - optind
    // further down would be -1 and turn into a huge operand count.
    if (argc < 2)
        show_usage(settings);
    // Only as the one argument: the option parser knows single letters.
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0)
        show_help(settings);
    // With other arguments beside it, "--version" reaches getopt, which takes its second '-' for
    // an unknown letter, and the run ends in the usage text; the same goes for "--help".
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        // Only the part after the last slash is shown, so "/usr/sbin/lineconf" prints as
        // "lineconf"; a name without a slash is printed whole.
        const char* slash = std::strrchr(settings.invoked_name, '/');
        std::printf("%s from sysforge-%s\n", slash != nullptr ? slash + 1 : settings.invoked_name,
                    SYSFORGE_VERSION);
        end_program(EXIT_DONE);
    }

    bool report_mode = false;
    bool wild_mode = false;
    int option;
    // GNU getopt moves the operands behind the options as it goes, so "/dev/ttyS0 -v irq 5" works
    // like "-v /dev/ttyS0 irq 5". A command argument that begins with '-' would be taken for
    // options as well, unless "--" comes before it.
    while ((option = ::getopt(argc, argv, "abgGqvVWz")) != -1) {
        switch (option) {
            // The letters a, b and G all write the one report level, so the last one given wins:
            // "-a -G" gives the one-line form.
            case 'a':
                settings.report_level = LEVEL_ALL;
                break;
            case 'b':
                settings.report_level = LEVEL_BRIEF;
                break;
            case 'G':
                settings.report_level = LEVEL_ONE_LINE;
                break;
            case 'g':
                report_mode = true;
                break;
            case 'q':
                ++settings.opt_quiet;
                break;
            case 'v':
                ++settings.opt_verbose;
                break;
            // The program ends as soon as this letter is met, so later options are not read, not
            // even a wrong one, and no device is touched.
            case 'V':
                std::fprintf(stderr, "%s\n", version_banner);
                end_program(EXIT_DONE);
            case 'W':
                wild_mode = true;
                break;
            case 'z':
                ++settings.opt_zero;
                break;
            default:
                show_usage(settings);
        }
    }

    // optind is the first operand only once the loop above has run to its end. It is at most argc
    // then, so the count cannot go below zero; with no operands the span is empty.
    std::span<char* const> operands(argv + optind, static_cast<std::size_t>(argc - optind));
    run_road(settings, report_mode, wild_mode, operands);
    // The roads return no status, so a step that fails has to end the program itself; whatever
    // comes back to this point counts as done.
    end_program(EXIT_DONE);
}
