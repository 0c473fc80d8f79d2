// SPDX-License-Identifier: GPL-2.0-or-later
// The ways the program ends, and the texts of its failures.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lineconf.h"

namespace lineconf {

// Turns a Verdict into the message the user sees and ends the process. Code that meets a fault
// returns a Verdict, and fail() picks the text by its fault and leaves through end_program, so
// control does not come back to the caller. std::exit flushes the stdio streams but does not
// unwind the stack, so the destructors of callers' locals do not run.
void end_program(int status) {
    std::exit(status);
}

void print_system_error(const char* text, int err) {
    // Keeps the report and the complaint in order when both streams go to one file.
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", text, std::strerror(err));
}

// Takes the error number at the point of failure, because later calls, such as undoing an RS-485
// change, may overwrite errno before the verdict is printed.
Verdict system_fault(const char* text, int err) {
    return {Fault::SYSTEM, text, err};
}

std::string system_fault_text(const Verdict& verdict) {
    return std::string(verdict.text) + ": " + std::strerror(verdict.number);
}

// Must run before any device is opened: a port that landed on descriptor 2 would receive the error
// messages. open returns the lowest free number, so going upwards fills each gap exactly; with 0
// and 2 open, it returns 1.
void keep_standard_descriptors_taken() {
    for (int fd = 0; fd <= 2; ++fd) {
        // Only EBADF means the descriptor is closed; any other outcome counts as taken.
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        if (::open("/dev/null", O_RDWR) != fd)
            end_program(EXIT_FAILED);
    }
}

void fail(const Verdict& verdict) {
    std::fflush(stdout);
    switch (verdict.fault) {
        case Fault::NONE:
            break;
        case Fault::SYSTEM:
            print_system_error(verdict.text, verdict.number);
            break;
        case Fault::INVALID_FLAG:
            std::fprintf(stderr, "Invalid flag: %s\n", verdict.text);
            break;
        case Fault::NOT_INVERTIBLE:
            std::fprintf(stderr, "This flag can not be inverted: %s\n", verdict.text);
            break;
        case Fault::MISSING_ARGUMENT:
            std::fprintf(stderr, "Missing argument for %s\n", verdict.text);
            break;
        case Fault::ILLEGAL_UART:
            std::fprintf(stderr, "Illegal UART type: %s", verdict.text);
            break;
        case Fault::UNHANDLED_KIND:
            // Here number is the keyword's kind, not an errno value.
            std::fprintf(stderr, "Internal error: unhandled cmd #%d\n", verdict.number);
            break;
        case Fault::MULTIPORT_NO_VALUE:
            print_multiport_keywords();
            break;
        case Fault::MULTIPORT_UNKNOWN:
            std::fprintf(stderr, "Unknown keyword %s.\n", verdict.text);
            print_multiport_keywords();
            break;
        case Fault::ESP_ONLY:
            std::fputs(
                "\nError: rx_trigger, tx_trigger, flow_off, flow_on, rx_timeout, and dma_channel\n"
                "are only valid for Hayes ESP ports.\n\n",
                stdout);
            break;
        case Fault::ESP_SET:
            std::fputs("Cannot set Hayes ESP info\n", stdout);
            break;
        case Fault::INVALID_VALUE:
            std::fprintf(stderr, "Invalid %s: %s\n", verdict.text, verdict.argument);
            break;
        case Fault::NOT_A_NUMBER:
            std::fprintf(stderr, "Invalid number for %s: %s\n", verdict.text, verdict.argument);
            break;
        case Fault::NOT_KEPT:
        case Fault::NO_RS485:
            // Their lines name the device, which only the caller knows.
            break;
    }
    end_program(EXIT_FAILED);
}

}  // namespace lineconf
