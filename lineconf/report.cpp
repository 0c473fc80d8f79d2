// SPDX-License-Identifier: GPL-2.0-or-later
#include <cerrno>
#include <cstdio>

#include "lineconf.h"
#include "serial_driver.h"

namespace lineconf {

void print_flag_words(const RunSettings& settings, const serial_struct& record, const char* prefix,
                      const char* suffix) {
    bool printed = false;
    for (const KeywordEntry* row = keyword_table; row->keyword != nullptr; ++row) {
        if (row->kind != KIND_FLAG || (record.flags & row->mask) != row->bits)
            continue;
        if (settings.report_level == LEVEL_ONE_LINE) {
            std::printf(" %s", row->keyword);
            continue;
        }
        if (settings.report_level < row->min_level)
            continue;
        if (printed)
            std::putchar(' ');
        else
            std::fputs(prefix, stdout);
        std::fputs(row->keyword, stdout);
        printed = true;
    }
    if (printed)
        std::fputs(suffix, stdout);
}

void print_port_report(const RunSettings& settings, const char* device, const serial_struct& record,
                       PortDriver& port) {
    const char* uart = uart_name_of(record.type);
    int irq = shown_irq(record.irq);
    switch (settings.report_level) {
        case LEVEL_ONE_LINE:
            // The line must be one lineconf takes back: a type without a name
            // (an on-chip UART's, which cannot be changed anyway) is left out.
            std::fputs(device, stdout);
            if (find_uart_name(record.type) != nullptr)
                std::printf(" uart %s", uart);
            std::printf(" port 0x%.4x irq %d baud_base %d", record.port, irq, record.baud_base);
            print_flag_words(settings, record, "", "");
            print_rs485_words(port);
            std::putchar('\n');
            break;
        case LEVEL_ALL: {
            std::printf("%s, Line %d, UART: %s, Port: 0x%.4x, IRQ: %d\n", device, record.line, uart,
                        record.port, irq);
            std::printf("\tBaud_base: %d, close_delay: %d, divisor: %d\n", record.baud_base,
                        static_cast<int>(record.close_delay), record.custom_divisor);
            if (record.closing_wait == 0)
                std::printf("\tclosing_wait: %s\n", "infinite");
            else if (record.closing_wait == 0xFFFF)
                std::printf("\tclosing_wait: %s\n", "none");
            else
                std::printf("\tclosing_wait: %d\n", static_cast<int>(record.closing_wait));
            print_rs485_report(port);
            print_flag_words(settings, record, "\tFlags: ", "");
            std::fputs("\n\n", stdout);
            show_esp(port);
            break;
        }
        case LEVEL_BRIEF:
            if (record.type == 0)
                break;
            std::printf("%s at 0x%.4x (irq = %d) is a %s", device, record.port, irq, uart);
            print_flag_words(settings, record, " (", ")");
            std::putchar('\n');
            break;
        default:
            std::printf("%s, UART: %s, Port: 0x%.4x, IRQ: %d", device, uart, record.port, irq);
            print_flag_words(settings, record, ", Flags: ", "");
            std::putchar('\n');
            break;
    }
}

int shown_irq(int irq) {
    // The driver turns a 2 it is given back into 9, so the one-line form
    // still sets the port up again.
    return IRQ_2_IS_9 && irq == 9 ? 2 : irq;
}

void report_port(const RunSettings& settings, const char* device) {
    DevicePort port(device);
    if (!port.is_open()) {
        print_system_error(device, port.open_error());
        return;
    }
    serial_struct record{};
    if (port.get_serial(&record) < 0) {
        print_system_error("Cannot get serial info", errno);
        return;
    }
    print_port_report(settings, device, record, port);
}

}  // namespace lineconf
