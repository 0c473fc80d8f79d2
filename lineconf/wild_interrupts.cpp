// SPDX-License-Identifier: GPL-2.0-or-later
// The -W road: the driver's scan for interrupt lines that fire with no port.
#include <cerrno>
#include <cstdio>

#include "lineconf.h"
#include "serial_driver.h"

namespace lineconf {

// Has the driver run its scan through set_wild, reads the resulting mask back with get_wild, and
// prints the number of each set bit unless the settings ask for quiet. The port lives in an inner
// block, so its destructor runs before anything is printed.
void scan_wild_interrupts(const RunSettings& settings, const char* device) {
    // All bits set asks the driver to scan every line and keep what it finds.
    int mask = -1;
    {
        DevicePort port(device);
        if (!port.is_open())
            fail(system_fault(device, port.open_error()));
        if (port.set_wild(&mask) < 0)
            fail(system_fault("Cannot scan for wild interrupts", errno));
        if (port.get_wild(&mask) < 0)
            fail(system_fault("Cannot get wild interrupt mask", errno));
    }
    if (settings.opt_quiet)
        return;
    if (mask == 0) {
        if (settings.opt_verbose)
            std::printf("No wild interrupts found.\n");
        return;
    }
    std::printf("Wild interrupts found: ");
    // The shifts and tests need an unsigned value to stay well defined for bit 31. A mask of 0x12
    // prints 1 and 4.
    auto bits = static_cast<unsigned>(mask);
    for (int line = 0; line < 32; ++line)
        if (bits & (1u << line))
            std::printf(" %d", line);
    std::putchar('\n');
}

}  // namespace lineconf
