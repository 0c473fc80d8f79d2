// SPDX-License-Identifier: GPL-2.0-or-later
// The reports of a port's settings at each level, the one-line form, and the
// line lineconf-save keeps.
#include <cerrno>
#include <cstdio>

#include "field_rows.h"
#include "lineconf.h"
#include "serial_driver.h"

namespace lineconf {

// Prints the keyword of each flag row the record matches, between prefix and suffix. When no row
// qualifies nothing is written, not even the prefix, so a brief report without flags shows no
// empty " ()"; with two words it ends in " (one two)".
void print_flag_words(const RunSettings& settings, const serial_struct& record, const char* prefix,
                      const char* suffix) {
    bool printed = false;
    for (const KeywordEntry* row = keyword_table; row->keyword != nullptr; ++row) {
        // The whole masked group must equal the row's bits, not just overlap them. For a mask of
        // two bits, a row that names one of them does not match while both are set.
        if (row->kind != KIND_FLAG || (record.flags & row->mask) != row->bits)
            continue;
        // A matching flag can still be withheld at a low report level; the one-line and saved
        // forms apply no such limit.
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

namespace {

// The kind must have a row in serial_fields, since the lookup is dereferenced unchecked.
std::string shown(CommandKind kind, const serial_struct& record) {
    return serial_field(kind).shown(record);
}

}  // namespace

// Builds words that can be given back as settings: fields first, then the flags that are set, then
// RS-485. A port of 0x3f8 with irq 4 contributes "port 0x03f8 irq 4". A null rs485 leaves that
// part out.
std::string one_line_form(const char* device, const serial_struct& record,
                          const serial_rs485* rs485) {
    std::string line = device;
    // A null in_one_line means the field belongs only in the saved line; a predicate that returns
    // false drops it for this record.
    for (const auto* field : in_line_order(serial_fields))
        if (field->in_one_line != nullptr && field->in_one_line(record))
            line = line + " " + field->word + " " + field->shown(record);
    for (const KeywordEntry* row = keyword_table; row->keyword != nullptr; ++row)
        if (row->kind == KIND_FLAG && (record.flags & row->mask) == row->bits)
            line = line + " " + row->keyword;
    // No separator is added because rs485_words starts its text with a space.
    if (rs485 != nullptr)
        line += rs485_words(*rs485);
    return line;
}

// Extends the one-line form so that a restore also puts back what is off or left unsaid there. The
// added words follow the RS-485 ones.
std::string saved_settings_line(const char* device, const serial_struct& record,
                                const serial_rs485* rs485) {
    std::string line = one_line_form(device, record, rs485);
    // A flag that is off must be named as ^word, or restoring the line would leave it on if
    // something had set it since. Only rows marked invertible accept that form.
    for (const KeywordEntry* row = keyword_table; row->keyword != nullptr; ++row)
        if (row->kind == KIND_FLAG && (row->attrs & ATTR_INVERTIBLE) &&
            (record.flags & row->mask) != row->bits)
            line = line + " ^" + row->keyword;
    // Picks up exactly the rows without a predicate: close_delay, closing_wait and divisor. A uart
    // without a name has a predicate, so it stays out of this line too.
    for (const auto* field : in_line_order(serial_fields))
        if (field->in_one_line == nullptr)
            line = line + " " + field->word + " " + field->shown(record);
    return line;
}

void print_port_report(const RunSettings& settings, const char* device, const serial_struct& record,
                       PortDriver& port) {
    const std::string uart = shown(KIND_UART, record);
    const std::string io_port = shown(KIND_PORT, record);
    const std::string irq = shown(KIND_IRQ, record);
    switch (settings.report_level) {
        case LEVEL_ONE_LINE: {
            serial_rs485 rs485{};
            // False covers both a driver without RS-485 and a failed read, which has already
            // printed its error; either way the line is printed without RS-485 words.
            bool has_rs485 = read_rs485_for_report(port, rs485);
            std::printf("%s\n",
                        one_line_form(device, record, has_rs485 ? &rs485 : nullptr).c_str());
            break;
        }
        case LEVEL_ALL: {
            std::printf("%s, Line %d, UART: %s, Port: %s, IRQ: %s\n", device, record.line,
                        uart.c_str(), io_port.c_str(), irq.c_str());
            std::printf("\tBaud_base: %s, close_delay: %s, divisor: %s\n",
                        shown(KIND_BAUD_BASE, record).c_str(),
                        shown(KIND_CLOSE_DELAY, record).c_str(),
                        shown(KIND_DIVISOR, record).c_str());
            std::printf("\tclosing_wait: %s\n", shown(KIND_CLOSING_WAIT, record).c_str());
            print_rs485_report(port);
            print_flag_words(settings, record, "\tFlags: ", "");
            // Ends the flags line and leaves a blank one. print_flag_words writes no newline
            // itself, so this is needed even when it printed nothing.
            std::fputs("\n\n", stdout);
            show_esp(port);
            break;
        }
        case LEVEL_BRIEF:
            // Type 0 is the kernel's unknown UART: the brief report passes over such a port
            // silently.
            if (record.type == 0)
                break;
            std::printf("%s at %s (irq = %s) is a %s", device, io_port.c_str(), irq.c_str(),
                        uart.c_str());
            print_flag_words(settings, record, " (", ")");
            std::putchar('\n');
            break;
        default:
            std::printf("%s, UART: %s, Port: %s, IRQ: %s", device, uart.c_str(), io_port.c_str(),
                        irq.c_str());
            print_flag_words(settings, record, ", Flags: ", "");
            std::putchar('\n');
            break;
    }
}

// With IRQ_2_IS_9 set, 9 is shown as 2 and other numbers are unchanged. The irq row's comparison
// allows for the same swap.
int shown_irq(int irq) {
    // The driver turns a 2 it is given back into 9, so the one-line form
    // still sets the port up again.
    return IRQ_2_IS_9 && irq == 9 ? 2 : irq;
}

// A port that cannot be opened or read gets an error message and no report; the caller is told
// nothing. The node is closed on each return by DevicePort's destructor.
void report_port(const RunSettings& settings, const char* device) {
    DevicePort port(device);
    if (!port.is_open()) {
        print_system_error(device, port.open_error());
        return;
    }
    serial_struct record{};
    if (Verdict v = read_serial_record(port, record); !v.ok()) {
        print_system_error(v.text, v.number);
        return;
    }
    print_port_report(settings, device, record, port);
}

}  // namespace lineconf
