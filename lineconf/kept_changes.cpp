// SPDX-License-Identifier: GPL-2.0-or-later
// A driver may take a record without complaint and keep only part of it (a
// USB adapter has no port, interrupt or base baud to set), so after a change
// the record is read back and each field the words set is judged.
#include <cstdio>
#include <string>

#include "lineconf.h"

namespace lineconf {

namespace {

std::string decimal(long value) {
    char text[24];
    std::snprintf(text, sizeof text, "%ld", value);
    return text;
}

std::string hexadecimal(unsigned value, int digits) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%.*x", digits, value);
    return text;
}

std::string closing_wait_text(unsigned short closing_wait) {
    if (closing_wait == 0)
        return "infinite";
    if (closing_wait == 0xFFFF)
        return "none";
    return decimal(closing_wait);
}

// The flag words, in the command language, of the rows among `bits`: a word
// that is off shows as ^word, the speed field as its one word.
std::string flag_text(int flags, int bits) {
    std::string text;
    bool speed_named = false;
    int speed_mask = 0;
    for (const KeywordEntry* row = keyword_table; row->keyword != nullptr; ++row) {
        if (row->kind != KIND_FLAG || (row->mask & bits) == 0)
            continue;
        bool on = (flags & row->mask) == row->bits;
        if (!(row->attrs & ATTR_INVERTIBLE)) {
            speed_mask = row->mask;
            if (!on)
                continue;
            speed_named = true;
        }
        if (!text.empty())
            text += ' ';
        if (!on)
            text += '^';
        text += row->keyword;
    }
    // A speed field no word names (0x1020, 0x1030) can only be the driver's own.
    if (speed_mask != 0 && !speed_named)
        text +=
            (text.empty() ? "" : " ") + hexadecimal(static_cast<unsigned>(flags & speed_mask), 1);
    return text;
}

struct CheckedField {
    AskedField field;
    const char* word;
    bool (*kept)(const serial_struct& asked, const serial_struct& held);
    std::string (*shown)(const serial_struct& record);
};

const CheckedField checked_fields[] = {
    {ASKED_PORT, "port",
     [](const serial_struct& a, const serial_struct& h) { return a.port == h.port; },
     [](const serial_struct& r) { return hexadecimal(r.port, 4); }},
    {ASKED_IRQ, "irq",
     [](const serial_struct& a, const serial_struct& h) {
         return a.irq == h.irq || (IRQ_2_IS_9 && a.irq == 2 && h.irq == 9);
     },
     [](const serial_struct& r) { return decimal(shown_irq(r.irq)); }},
    {ASKED_UART, "uart",
     [](const serial_struct& a, const serial_struct& h) { return a.type == h.type; },
     [](const serial_struct& r) { return std::string(uart_name_of(r.type)); }},
    {ASKED_BAUD_BASE, "baud_base",
     [](const serial_struct& a, const serial_struct& h) { return a.baud_base == h.baud_base; },
     [](const serial_struct& r) { return decimal(r.baud_base); }},
    {ASKED_DIVISOR, "divisor",
     [](const serial_struct& a, const serial_struct& h) {
         return a.custom_divisor == h.custom_divisor;
     },
     [](const serial_struct& r) { return decimal(r.custom_divisor); }},
    // The drivers keep the delays in ticks; for every tick rate Linux offers,
    // hundredths of a second come back exactly.
    {ASKED_CLOSE_DELAY, "close_delay",
     [](const serial_struct& a, const serial_struct& h) { return a.close_delay == h.close_delay; },
     [](const serial_struct& r) { return decimal(r.close_delay); }},
    {ASKED_CLOSING_WAIT, "closing_wait",
     [](const serial_struct& a, const serial_struct& h) {
         return a.closing_wait == h.closing_wait;
     },
     [](const serial_struct& r) { return closing_wait_text(r.closing_wait); }},
};

int unkept_flag_bits(const AskedChanges& changes, const serial_struct& asked,
                     const serial_struct& held) {
    return (asked.flags ^ held.flags) & changes.flag_bits;
}

}  // namespace

int named_flag_bits() {
    int bits = 0;
    for (const KeywordEntry* row = keyword_table; row->keyword != nullptr; ++row)
        if (row->kind == KIND_FLAG)
            bits |= row->mask;
    return bits;
}

bool all_kept(const AskedChanges& changes, const serial_struct& asked, const serial_struct& held) {
    for (const CheckedField& f : checked_fields)
        if ((changes.fields & f.field) && !f.kept(asked, held))
            return false;
    return unkept_flag_bits(changes, asked, held) == 0;
}

void print_unkept_changes(const char* device, const AskedChanges& changes) {
    const serial_struct& asked = changes.asked;
    const serial_struct& held = changes.held;
    auto print = [device](const char* word, const std::string& wanted, const std::string& kept) {
        std::fprintf(stderr, "%s: the driver did not keep %s %s; it holds %s\n", device, word,
                     wanted.c_str(), kept.c_str());
    };
    std::fflush(stdout);
    for (const CheckedField& f : checked_fields)
        if ((changes.fields & f.field) && !f.kept(asked, held))
            print(f.word, f.shown(asked), f.shown(held));
    if (int bits = unkept_flag_bits(changes, asked, held))
        print("flags", flag_text(asked.flags, bits), flag_text(held.flags, bits));
}

}  // namespace lineconf
