// SPDX-License-Identifier: GPL-2.0-or-later
// One row for each value field of a driver record: the keyword that sets it,
// how its argument is parsed into the record, how a read-back is judged, and
// how it is shown in reports, messages and the one-line form. The
// interpreter, the read-back check, the reports and the saved line all read
// these rows, so a field is described in one place. A row is parametrised by
// its record, so another driver record's fields are rows of the same kind.
#pragma once

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "lineconf.h"

namespace lineconf {

template <typename Record>
struct FieldRow {
    CommandKind kind;  // the keyword kind whose argument sets the field
    unsigned asked;    // its AskedField bit
    const char* word;  // its name in the command language
    // Stores the argument in the record; Fault::NONE, or the argument's fault.
    Fault (*set)(Record& record, const char* argument);
    // Whether the driver kept what was asked.
    bool (*kept)(const Record& asked, const Record& held);
    // The value in the command language, as reports and messages show it.
    std::string (*shown)(const Record& record);
    // Whether the one-line form (-G) carries the field for this record;
    // nullptr for a field it never carries, which a saved line adds after it.
    bool (*in_one_line)(const Record& record);
    int line_place;  // where the field stands in the one-line form and the saved line
};

// The rows as the one-line form and the saved line give them.
template <typename Record>
std::vector<const FieldRow<Record>*> in_line_order(std::span<const FieldRow<Record>> rows) {
    std::vector<const FieldRow<Record>*> order;
    for (const FieldRow<Record>& row : rows)
        order.push_back(&row);
    std::sort(order.begin(), order.end(),
              [](const auto* a, const auto* b) { return a->line_place < b->line_place; });
    return order;
}

template <typename Record>
const FieldRow<Record>* field_row_of(std::span<const FieldRow<Record>> rows, int kind) {
    for (const FieldRow<Record>& row : rows)
        if (row.kind == kind)
            return &row;
    return nullptr;
}

template <typename Record>
bool asked_fields_kept(std::span<const FieldRow<Record>> rows, unsigned asked_bits,
                       const Record& asked, const Record& held) {
    for (const FieldRow<Record>& row : rows)
        if ((asked_bits & row.asked) && !row.kept(asked, held))
            return false;
    return true;
}

// One line on standard error for each asked field the driver did not keep.
template <typename Record>
void print_unkept_fields(const char* device, std::span<const FieldRow<Record>> rows,
                         unsigned asked_bits, const Record& asked, const Record& held) {
    for (const FieldRow<Record>& row : rows)
        if ((asked_bits & row.asked) && !row.kept(asked, held))
            print_unkept(device, row.word, row.shown(asked), row.shown(held));
}

// The serial record's rows, in the order the read-back names what was not kept.
extern const std::span<const FieldRow<serial_struct>> serial_fields;
const FieldRow<serial_struct>& serial_field(CommandKind kind);

// The closing_wait values that have a word rather than a number.
std::string closing_wait_text(unsigned short closing_wait);

}  // namespace lineconf
