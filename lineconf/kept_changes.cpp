// SPDX-License-Identifier: GPL-2.0-or-later
// A driver may take a record without complaint and keep only part of it (a
// USB adapter has no port, interrupt or base baud to set), so after a change
// the record is read back and each field the words set is judged.
#include <cstdio>
#include <string>

#include "field_rows.h"
#include "lineconf.h"

namespace lineconf {

namespace {

std::string hexadecimal(unsigned value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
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
        text += (text.empty() ? "" : " ") + hexadecimal(static_cast<unsigned>(flags & speed_mask));
    return text;
}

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
    return asked_fields_kept(serial_fields, changes.fields, asked, held) &&
           unkept_flag_bits(changes, asked, held) == 0;
}

void print_unkept(const char* device, const char* word, const std::string& wanted,
                  const std::string& kept) {
    std::fprintf(stderr, "%s: the driver did not keep %s %s; it holds %s\n", device, word,
                 wanted.c_str(), kept.c_str());
}

void print_unkept_changes(const char* device, const AskedChanges& changes) {
    const serial_struct& asked = changes.asked;
    const serial_struct& held = changes.held;
    std::fflush(stdout);
    print_unkept_fields(device, serial_fields, changes.fields, asked, held);
    if (int bits = unkept_flag_bits(changes, asked, held))
        print_unkept(device, "flags", flag_text(asked.flags, bits), flag_text(held.flags, bits));
}

}  // namespace lineconf
