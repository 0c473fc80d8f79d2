// SPDX-License-Identifier: GPL-2.0-or-later
// The port's RS-485 record: its words, the one change that sets them, the
// judgement of what the serial core kept (it drops flags the driver lacks,
// clamps the delays and picks one RTS level), and its report pieces. Its
// value fields are rows of the kind the serial record's are.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "field_rows.h"
#include "lineconf.h"
#include "serial_driver.h"

namespace lineconf {

namespace {

using Row = FieldRow<serial_rs485>;

// The addressing bits by the kernel's numbers, which older headers lack.
constexpr unsigned ADDRB_BIT = 1u << 6;
constexpr unsigned ADDR_RECV_BIT = 1u << 7;
constexpr unsigned ADDR_DEST_BIT = 1u << 8;

bool is_rs485(const KeywordEntry* row) {
    return row->kind >= KIND_RS485_FLAG && row->kind <= KIND_RS485_ADDR_DEST;
}

// The addresses are the first bytes of what older headers leave as padding.
std::uint8_t& address(serial_rs485& r, unsigned flag) {
    return reinterpret_cast<std::uint8_t*>(&r.padding)[flag == ADDR_RECV_BIT ? 0 : 1];
}
std::uint8_t address_of(serial_rs485 r, unsigned flag) {
    return address(r, flag);
}

bool is_on(const serial_rs485& r) {
    return r.flags & SER_RS485_ENABLED;
}

Fault set_delay(std::uint32_t& delay, const char* argument) {
    if (!has_digits(argument))
        return Fault::NOT_A_NUMBER;
    std::int32_t value = parse_number(argument);
    if (value < 0)
        return Fault::INVALID_VALUE;
    delay = static_cast<std::uint32_t>(value);
    return Fault::NONE;
}

// An address turns its flag on; a filter or destination that is off shows as none.
template <unsigned FLAG>
Fault set_address(serial_rs485& r, const char* argument) {
    if (!has_digits(argument))
        return Fault::NOT_A_NUMBER;
    std::int32_t value = parse_number(argument);
    if (value < 0 || value > 0xFF)
        return Fault::INVALID_VALUE;
    r.flags |= FLAG;
    address(r, FLAG) = static_cast<std::uint8_t>(value);
    return Fault::NONE;
}
template <unsigned FLAG>
bool address_kept(const serial_rs485& a, const serial_rs485& h) {
    return (a.flags & FLAG) == (h.flags & FLAG) && address_of(a, FLAG) == address_of(h, FLAG);
}
template <unsigned FLAG>
std::string address_shown(const serial_rs485& r) {
    return (r.flags & FLAG) ? std::to_string(address_of(r, FLAG)) : "none";
}
template <unsigned FLAG>
bool address_in_line(const serial_rs485& r) {
    return is_on(r) && (r.flags & ADDRB_BIT) && (r.flags & FLAG);
}

const Row rows[] = {
    {KIND_RS485_DELAY_BEFORE, RS485_DELAY_BEFORE, "delay_rts_before_send",
     [](serial_rs485& r, const char* a) { return set_delay(r.delay_rts_before_send, a); },
     [](const serial_rs485& a, const serial_rs485& h) {
         return a.delay_rts_before_send == h.delay_rts_before_send;
     },
     [](const serial_rs485& r) { return std::to_string(r.delay_rts_before_send); }, is_on, 1},
    {KIND_RS485_DELAY_AFTER, RS485_DELAY_AFTER, "delay_rts_after_send",
     [](serial_rs485& r, const char* a) { return set_delay(r.delay_rts_after_send, a); },
     [](const serial_rs485& a, const serial_rs485& h) {
         return a.delay_rts_after_send == h.delay_rts_after_send;
     },
     [](const serial_rs485& r) { return std::to_string(r.delay_rts_after_send); }, is_on, 2},
    {KIND_RS485_ADDR_RECV, RS485_ADDR_RECV, "addr_recv", set_address<ADDR_RECV_BIT>,
     address_kept<ADDR_RECV_BIT>, address_shown<ADDR_RECV_BIT>, address_in_line<ADDR_RECV_BIT>, 3},
    {KIND_RS485_ADDR_DEST, RS485_ADDR_DEST, "addr_dest", set_address<ADDR_DEST_BIT>,
     address_kept<ADDR_DEST_BIT>, address_shown<ADDR_DEST_BIT>, address_in_line<ADDR_DEST_BIT>, 4},
};
const std::span<const Row> rs485_fields(rows, std::size(rows));

bool is_address(const Row& row) {
    return row.kind == KIND_RS485_ADDR_RECV || row.kind == KIND_RS485_ADDR_DEST;
}

// The flag rows' words for the bits among `bits`, an off one as ^word.
std::string flag_words(unsigned flags, unsigned bits) {
    std::string text;
    for (const KeywordEntry* row = keyword_table; row->keyword != nullptr; ++row) {
        auto bit = static_cast<unsigned>(row->bits);
        if (row->kind != KIND_RS485_FLAG || (bit & bits) == 0)
            continue;
        if (!text.empty())
            text += ' ';
        if (!(flags & bit))
            text += '^';
        text += row->keyword;
    }
    return text;
}

// One word on the working record, and what it names for the read-back.
void apply(const ReadWord& w, serial_rs485& record, Rs485Changes& changes) {
    auto bits = static_cast<unsigned>(w.row->bits);
    auto mask = static_cast<unsigned>(w.row->mask);
    if (w.row->kind == KIND_RS485_FLAG) {
        if (w.negated)
            record.flags &= ~mask;
        else
            record.flags |= bits;
        changes.flag_bits |= bits;
        // Addressing off takes its addresses along; their rows judge them.
        if (w.negated && (mask & ~bits) != 0) {
            record.flags &= ~(ADDR_RECV_BIT | ADDR_DEST_BIT);
            address(record, ADDR_RECV_BIT) = 0;
            address(record, ADDR_DEST_BIT) = 0;
            changes.fields |= RS485_ADDR_RECV | RS485_ADDR_DEST;
        }
        return;
    }
    const Row* field = field_row_of(rs485_fields, w.row->kind);
    if (field == nullptr)
        return;
    if (w.negated) {
        record.flags &= ~bits;
        address(record, bits) = 0;
    } else {
        field->set(record, w.argument);
    }
    changes.fields |= field->asked;
}

bool kept(const Rs485Changes& c) {
    return ((c.asked.flags ^ c.held.flags) & c.flag_bits) == 0 &&
           asked_fields_kept(rs485_fields, c.fields, c.asked, c.held);
}

}  // namespace

bool read_rs485_for_report(PortDriver& port, serial_rs485& record) {
    if (port.ask_rs485() < 0)
        return false;
    if (port.get_rs485(&record) < 0) {
        print_system_error("Cannot get serial info", errno);
        return false;
    }
    return true;
}

Verdict check_rs485_word(const ReadWord& w) {
    const Row* field = field_row_of(rs485_fields, w.row->kind);
    serial_rs485 scratch{};
    if (field == nullptr || w.argument == nullptr)
        return {};
    if (Fault fault = field->set(scratch, w.argument); fault != Fault::NONE)
        return {fault == Fault::NOT_A_NUMBER ? fault : Fault::INVALID_VALUE, w.word, 0, w.argument};
    return {};
}

Verdict change_rs485(PortDriver& port, std::span<char* const> words, Rs485Changes& changes) {
    // The words are read as the interpreter reads them, so that an argument
    // is never taken for a word; a line that will be refused changes nothing.
    bool named = false;
    for (std::size_t position = 0; position < words.size();) {
        ReadWord w;
        if (!read_word(words, position, w).ok())
            return {};
        if (const auto* field = field_row_of(serial_fields, w.row->kind)) {
            serial_struct scratch{};
            if (field->set(scratch, w.argument) != Fault::NONE)
                return {};
        }
        if (w.row->kind == KIND_SET_MULTIPORT)
            break;
        if (is_rs485(w.row)) {
            if (!check_rs485_word(w).ok())
                return {};
            named = true;
        }
    }
    if (!named)
        return {};

    // Before anything of the line reaches the driver.
    if (port.ask_rs485() < 0)
        return errno == ENOTTY ? Verdict{Fault::NO_RS485, nullptr, 0}
                               : system_fault("Cannot get serial info", errno);
    serial_rs485 record{};
    if (port.get_rs485(&record) < 0)
        return system_fault("Cannot get serial info", errno);
    changes.before = record;
    for (std::size_t position = 0; position < words.size();) {
        ReadWord w;
        read_word(words, position, w);
        if (w.row->kind == KIND_SET_MULTIPORT)
            break;
        if (is_rs485(w.row))
            apply(w, record, changes);
    }
    changes.asked = record;
    if (port.set_rs485(&record) < 0)
        return system_fault("Cannot set serial info", errno);
    changes.written = true;
    // The serial core also hands the record it keeps back in place; the read
    // is that of every other change, and holds where a driver does not.
    if (port.get_rs485(&changes.held) < 0)
        return system_fault("Cannot get serial info", errno);
    changes.judged_kept = kept(changes);
    return {};
}

void undo_rs485(PortDriver& port, const Rs485Changes& changes) {
    if (!changes.written)
        return;
    serial_rs485 record = changes.before;
    if (port.set_rs485(&record) < 0)
        print_system_error("Cannot set serial info", errno);
}

void print_unkept_rs485(const char* device, const Rs485Changes& c) {
    if (!c.written || c.judged_kept)
        return;
    std::fflush(stdout);
    if (unsigned bits = (c.asked.flags ^ c.held.flags) & c.flag_bits)
        print_unkept(device, "RS-485 flags", flag_words(c.asked.flags, bits),
                     flag_words(c.held.flags, bits));
    print_unkept_fields(device, rs485_fields, c.fields, c.asked, c.held);
}

void print_rs485_report(PortDriver& port) {
    serial_rs485 r{};
    if (!read_rs485_for_report(port, r))
        return;
    if (!is_on(r)) {
        std::fputs("\tRS-485: off\n", stdout);
        return;
    }
    std::string line = "\tRS-485: on";
    std::string flags;
    for (const KeywordEntry* row = keyword_table; row->keyword != nullptr; ++row) {
        auto bit = static_cast<unsigned>(row->bits);
        if (row->kind != KIND_RS485_FLAG || bit == SER_RS485_ENABLED || !(r.flags & bit))
            continue;
        flags += flags.empty() ? "" : " ";
        flags += row->keyword;
    }
    if (!flags.empty())
        line += ", flags: " + flags;
    for (const Row* field : in_line_order(rs485_fields))
        if (field->in_one_line(r))
            line += std::string(", ") + field->word + ": " + field->shown(r);
    std::printf("%s\n", line.c_str());
}

std::string rs485_words(const serial_rs485& r) {
    // Off, the serial core keeps nothing else of the record.
    if (!is_on(r))
        return " ^rs485";
    unsigned plain = 0;
    for (const KeywordEntry* row = keyword_table; row->keyword != nullptr; ++row)
        if (row->kind == KIND_RS485_FLAG)
            plain |= static_cast<unsigned>(row->bits);
    std::string line = " " + flag_words(r.flags, plain & ~ADDRB_BIT);
    for (const Row* field : in_line_order(rs485_fields))
        if (!is_address(*field) && field->in_one_line(r))
            line += std::string(" ") + field->word + " " + field->shown(r);
    // Addressing is a word of the table only where the headers have it.
    if (!(plain & ADDRB_BIT))
        return line;
    if (!(r.flags & ADDRB_BIT))
        return line + " ^addrb";
    line += " addrb";
    for (const Row* field : in_line_order(rs485_fields))
        if (is_address(*field))
            line += field->in_one_line(r) ? std::string(" ") + field->word + " " + field->shown(r)
                                          : std::string(" ^") + field->word;
    return line;
}

}  // namespace lineconf
