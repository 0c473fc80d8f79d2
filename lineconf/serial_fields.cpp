// SPDX-License-Identifier: GPL-2.0-or-later
// The value fields of the serial record (struct serial_struct), one row each.
#include <strings.h>

#include <cstdio>
#include <iterator>
#include <string>

#include "field_rows.h"

namespace lineconf {

namespace {

using Row = FieldRow<serial_struct>;

// 24 bytes hold the longest 64-bit value, 20 characters with its sign, and the terminator.
std::string decimal(long value) {
    char text[24];
    std::snprintf(text, sizeof text, "%ld", value);
    return text;
}

// The digits argument is a minimum, not a limit: with 4, 0x3f8 becomes "0x03f8", while 0x12345
// keeps its five digits.
std::string hexadecimal(unsigned value, int digits) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%.*x", digits, value);
    return text;
}

// The driver's two special closing_wait values, in both directions.
struct NamedWait {
    unsigned short value;
    const char* word;
};
// Setting and showing both search this table, so a word that is printed can be read back. It also
// means a plain 0 is shown as "infinite" and 65535 as "none".
constexpr NamedWait named_waits[] = {{0, "infinite"}, {0xFFFF, "none"}};

// Not the same as a null predicate: this puts a field in the one-line form for any record, while
// null keeps it for the saved line.
bool always(const serial_struct&) {
    return true;
}

// Each row gives the kind, the bit recorded when the field is asked for, its word, then how to
// set, compare, show and include it, and last its place in a printed line. Table order is not
// print order: port stands first here but uart has place 1. Each setter checks its argument before
// it writes, so a refused word leaves the record as it was.
const Row rows[] = {
    {KIND_PORT, ASKED_PORT, "port",
     [](serial_struct& r, const char* a) {
         if (!has_digits(a))
             return Fault::NOT_A_NUMBER;
         r.port = static_cast<unsigned>(parse_number(a));
         return Fault::NONE;
     },
     [](const serial_struct& a, const serial_struct& h) { return a.port == h.port; },
     [](const serial_struct& r) { return hexadecimal(r.port, 4); }, always, 2},
    {KIND_IRQ, ASKED_IRQ, "irq",
     [](serial_struct& r, const char* a) {
         if (!has_digits(a))
             return Fault::NOT_A_NUMBER;
         r.irq = parse_number(a);
         return Fault::NONE;
     },
     [](const serial_struct& a, const serial_struct& h) {
         // The driver may hold 9 after being asked for 2. Where IRQ_2_IS_9 is set that counts as
         // kept; asking for 9 and finding 2 does not.
         return a.irq == h.irq || (IRQ_2_IS_9 && a.irq == 2 && h.irq == 9);
     },
     [](const serial_struct& r) { return decimal(shown_irq(r.irq)); }, always, 3},
    // The one-line form must be one lineconf takes back: a type without a
    // name (an on-chip UART's, which cannot be changed anyway) is left out.
    {KIND_UART, ASKED_UART, "uart",
     [](serial_struct& r, const char* a) {
         int type = uart_type_of(a);
         // -1 is the answer for a name that matches no type, and is refused before it can reach
         // the record.
         if (type == -1)
             return Fault::ILLEGAL_UART;
         r.type = type;
         return Fault::NONE;
     },
     [](const serial_struct& a, const serial_struct& h) { return a.type == h.type; },
     [](const serial_struct& r) { return std::string(uart_name_of(r.type)); },
     [](const serial_struct& r) { return find_uart_name(r.type) != nullptr; }, 1},
    {KIND_BAUD_BASE, ASKED_BAUD_BASE, "baud_base",
     [](serial_struct& r, const char* a) {
         if (!has_digits(a))
             return Fault::NOT_A_NUMBER;
         r.baud_base = parse_number(a);
         return Fault::NONE;
     },
     [](const serial_struct& a, const serial_struct& h) { return a.baud_base == h.baud_base; },
     [](const serial_struct& r) { return decimal(r.baud_base); }, always, 4},
    {KIND_DIVISOR, ASKED_DIVISOR, "divisor",
     [](serial_struct& r, const char* a) {
         if (!has_digits(a))
             return Fault::NOT_A_NUMBER;
         r.custom_divisor = parse_number(a);
         return Fault::NONE;
     },
     [](const serial_struct& a, const serial_struct& h) {
         return a.custom_divisor == h.custom_divisor;
     },
     [](const serial_struct& r) { return decimal(r.custom_divisor); }, nullptr, 7},
    // The drivers keep the delays in ticks; for every tick rate Linux offers,
    // hundredths of a second come back exactly.
    {KIND_CLOSE_DELAY, ASKED_CLOSE_DELAY, "close_delay",
     [](serial_struct& r, const char* a) {
         if (!has_digits(a))
             return Fault::NOT_A_NUMBER;
         r.close_delay = static_cast<unsigned short>(parse_number(a));
         return Fault::NONE;
     },
     [](const serial_struct& a, const serial_struct& h) { return a.close_delay == h.close_delay; },
     [](const serial_struct& r) { return decimal(r.close_delay); }, nullptr, 5},
    {KIND_CLOSING_WAIT, ASKED_CLOSING_WAIT, "closing_wait",
     [](serial_struct& r, const char* a) {
         // The words are tried before the digit check, which would refuse them as not a number.
         // Case is ignored, so "NONE" stores 0xFFFF.
         for (const NamedWait& named : named_waits)
             if (::strcasecmp(a, named.word) == 0) {
                 r.closing_wait = named.value;
                 return Fault::NONE;
             }
         if (!has_digits(a))
             return Fault::NOT_A_NUMBER;
         // Numbers go in as they are, so 0 and 65535 have the same effect as the two words.
         r.closing_wait = static_cast<unsigned short>(parse_number(a));
         return Fault::NONE;
     },
     [](const serial_struct& a, const serial_struct& h) {
         return a.closing_wait == h.closing_wait;
     },
     [](const serial_struct& r) { return closing_wait_text(r.closing_wait); }, nullptr, 6},
};

}  // namespace

// The size is taken from the table, so a new row is seen by the lookups, the reports and the saved
// line without another edit here.
const std::span<const Row> serial_fields(rows, std::size(rows));

// field_row_of returns null for a kind without a row, and that is not tested here. Code that may
// meet other kinds, as change_rs485 does, has to call field_row_of itself and check the result.
const Row& serial_field(CommandKind kind) {
    // Every kind asked for here has its row; the table is fixed at build time.
    return *field_row_of(serial_fields, kind);
}

// Gives the form the closing_wait setter accepts: 0 becomes "infinite", 65535 "none", and 3000
// stays "3000".
std::string closing_wait_text(unsigned short closing_wait) {
    for (const NamedWait& named : named_waits)
        if (closing_wait == named.value)
            return named.word;
    return decimal(closing_wait);
}

}  // namespace lineconf
