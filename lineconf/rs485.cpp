// SPDX-License-Identifier: GPL-2.0-or-later
// The port's RS-485 record: its words, the one change that sets them, the
// judgement of what the serial core kept (it drops flags the driver lacks,
// clamps the delays and picks one RTS level), and its report pieces.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "lineconf.h"
#include "serial_driver.h"

namespace lineconf {

namespace {

// The addressing bits by the kernel's numbers, which older headers lack.
constexpr unsigned ADDRB_BIT = 1u << 6;
constexpr unsigned ADDR_RECV_BIT = 1u << 7;
constexpr unsigned ADDR_DEST_BIT = 1u << 8;

bool is_rs485(const KeywordEntry* row) {
    return row->kind >= KIND_RS485_FLAG && row->kind <= KIND_RS485_ADDR_DEST;
}

#ifdef SER_RS485_ADDRB
constexpr bool HAS_ADDRESSES = true;
std::uint8_t& addr_recv(serial_rs485& r) {
    return r.addr_recv;
}
std::uint8_t& addr_dest(serial_rs485& r) {
    return r.addr_dest;
}
#else
// Headers without addressing: the words are absent, so nothing reads these.
constexpr bool HAS_ADDRESSES = false;
std::uint8_t& addr_recv(serial_rs485& r) {
    return reinterpret_cast<std::uint8_t*>(r.padding)[0];
}
std::uint8_t& addr_dest(serial_rs485& r) {
    return reinterpret_cast<std::uint8_t*>(r.padding)[1];
}
#endif

std::uint8_t addr_recv_of(serial_rs485 r) {
    return addr_recv(r);
}
std::uint8_t addr_dest_of(serial_rs485 r) {
    return addr_dest(r);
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

// The numbers the words take: delays in milliseconds, addresses of one byte.
bool value_fits(int kind, std::int32_t value) {
    if (kind == KIND_RS485_ADDR_RECV || kind == KIND_RS485_ADDR_DEST)
        return value >= 0 && value <= 0xFF;
    return value >= 0;
}

// One word on the working record, and what it names for the read-back.
void apply(const ReadWord& w, serial_rs485& record, Rs485Changes& changes) {
    auto bits = static_cast<unsigned>(w.row->bits);
    auto mask = static_cast<unsigned>(w.row->mask);
    std::int32_t value = w.argument != nullptr ? parse_number(w.argument) : 0;
    switch (w.row->kind) {
        case KIND_RS485_FLAG:
            if (w.negated) {
                record.flags &= ~mask;
                changes.flag_bits |= mask;
            } else {
                record.flags |= bits;
                changes.flag_bits |= bits;
            }
            // Addressing off takes its addresses along.
            if (w.negated && (mask & ~bits) != 0) {
                addr_recv(record) = 0;
                addr_dest(record) = 0;
                changes.fields |= RS485_ADDR_RECV | RS485_ADDR_DEST;
            }
            break;
        case KIND_RS485_DELAY_BEFORE:
            record.delay_rts_before_send = static_cast<std::uint32_t>(value);
            changes.fields |= RS485_DELAY_BEFORE;
            break;
        case KIND_RS485_DELAY_AFTER:
            record.delay_rts_after_send = static_cast<std::uint32_t>(value);
            changes.fields |= RS485_DELAY_AFTER;
            break;
        case KIND_RS485_ADDR_RECV:
        case KIND_RS485_ADDR_DEST: {
            bool recv = w.row->kind == KIND_RS485_ADDR_RECV;
            std::uint8_t& address = recv ? addr_recv(record) : addr_dest(record);
            if (w.negated)
                record.flags &= ~bits;
            else
                record.flags |= bits;
            address = static_cast<std::uint8_t>(w.negated ? 0 : value);
            changes.flag_bits |= bits;
            changes.fields |= recv ? RS485_ADDR_RECV : RS485_ADDR_DEST;
            break;
        }
        default:
            break;
    }
}

bool kept(const Rs485Changes& c) {
    serial_rs485 a = c.asked;
    serial_rs485 h = c.held;
    if ((a.flags ^ h.flags) & c.flag_bits)
        return false;
    if ((c.fields & RS485_DELAY_BEFORE) && a.delay_rts_before_send != h.delay_rts_before_send)
        return false;
    if ((c.fields & RS485_DELAY_AFTER) && a.delay_rts_after_send != h.delay_rts_after_send)
        return false;
    if ((c.fields & RS485_ADDR_RECV) && addr_recv(a) != addr_recv(h))
        return false;
    if ((c.fields & RS485_ADDR_DEST) && addr_dest(a) != addr_dest(h))
        return false;
    return true;
}

// An address as the words give it: the number, or ^word where its flag is off.
std::string address_text(const serial_rs485& r, unsigned flag, std::uint8_t address,
                         const char* word) {
    if (!(r.flags & flag))
        return std::string("^") + word;
    return std::to_string(address);
}

// The words that give an address back: "word N", or ^word where it is off.
std::string address_word(const serial_rs485& r, unsigned flag, std::uint8_t address,
                         const char* word) {
    if (!(r.flags & flag))
        return std::string("^") + word;
    return std::string(word) + " " + std::to_string(address);
}

// Whether the port has an RS-485 record to show, read into `record`.
bool read_for_report(PortDriver& port, serial_rs485& record) {
    if (port.ask_rs485() < 0)
        return false;
    if (port.get_rs485(&record) < 0) {
        print_system_error("Cannot get serial info", errno);
        return false;
    }
    return true;
}

}  // namespace

Verdict check_rs485_word(const ReadWord& w) {
    if (w.row->attrs & ATTR_TAKES_ARG && w.argument != nullptr &&
        !value_fits(w.row->kind, parse_number(w.argument)))
        return {Fault::INVALID_VALUE, w.word, 0, w.argument};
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
        if (w.row->kind == KIND_UART && uart_type_of(w.argument) == -1)
            return {};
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
    const serial_rs485& a = c.asked;
    const serial_rs485& h = c.held;
    auto print = [device](const char* word, const std::string& wanted, const std::string& kept) {
        std::fprintf(stderr, "%s: the driver did not keep %s %s; it holds %s\n", device, word,
                     wanted.c_str(), kept.c_str());
    };
    std::fflush(stdout);
    if (unsigned bits = (a.flags ^ h.flags) & c.flag_bits)
        print("RS-485 flags", flag_words(a.flags, bits), flag_words(h.flags, bits));
    if ((c.fields & RS485_DELAY_BEFORE) && a.delay_rts_before_send != h.delay_rts_before_send)
        print("delay_rts_before_send", std::to_string(a.delay_rts_before_send),
              std::to_string(h.delay_rts_before_send));
    if ((c.fields & RS485_DELAY_AFTER) && a.delay_rts_after_send != h.delay_rts_after_send)
        print("delay_rts_after_send", std::to_string(a.delay_rts_after_send),
              std::to_string(h.delay_rts_after_send));
    // An address whose flag the driver dropped is named with the flags above.
    if (HAS_ADDRESSES && (c.fields & RS485_ADDR_RECV) && addr_recv_of(a) != addr_recv_of(h))
        print("addr_recv", address_text(a, ADDR_RECV_BIT, addr_recv_of(a), "addr_recv"),
              address_text(h, ADDR_RECV_BIT, addr_recv_of(h), "addr_recv"));
    if (HAS_ADDRESSES && (c.fields & RS485_ADDR_DEST) && addr_dest_of(a) != addr_dest_of(h))
        print("addr_dest", address_text(a, ADDR_DEST_BIT, addr_dest_of(a), "addr_dest"),
              address_text(h, ADDR_DEST_BIT, addr_dest_of(h), "addr_dest"));
}

void print_rs485_report(PortDriver& port) {
    serial_rs485 r{};
    if (!read_for_report(port, r))
        return;
    if (!(r.flags & SER_RS485_ENABLED)) {
        std::fputs("\tRS-485: off\n", stdout);
        return;
    }
    std::fputs("\tRS-485: on", stdout);
    std::string flags;
    for (const KeywordEntry* row = keyword_table; row->keyword != nullptr; ++row) {
        auto bit = static_cast<unsigned>(row->bits);
        if (row->kind != KIND_RS485_FLAG || bit == SER_RS485_ENABLED || !(r.flags & bit))
            continue;
        flags += flags.empty() ? "" : " ";
        flags += row->keyword;
    }
    if (!flags.empty())
        std::printf(", flags: %s", flags.c_str());
    std::printf(", delay_rts_before_send: %u, delay_rts_after_send: %u", r.delay_rts_before_send,
                r.delay_rts_after_send);
    if (HAS_ADDRESSES && (r.flags & ADDR_RECV_BIT))
        std::printf(", addr_recv: %u", static_cast<unsigned>(addr_recv_of(r)));
    if (HAS_ADDRESSES && (r.flags & ADDR_DEST_BIT))
        std::printf(", addr_dest: %u", static_cast<unsigned>(addr_dest_of(r)));
    std::putchar('\n');
}

void print_rs485_words(PortDriver& port) {
    serial_rs485 r{};
    if (!read_for_report(port, r))
        return;
    // Off, the serial core keeps nothing else of the record.
    if (!(r.flags & SER_RS485_ENABLED)) {
        std::fputs(" ^rs485", stdout);
        return;
    }
    unsigned plain = 0;
    for (const KeywordEntry* row = keyword_table; row->keyword != nullptr; ++row)
        if (row->kind == KIND_RS485_FLAG)
            plain |= static_cast<unsigned>(row->bits);
    std::printf(" %s delay_rts_before_send %u delay_rts_after_send %u",
                flag_words(r.flags, plain & ~ADDRB_BIT).c_str(), r.delay_rts_before_send,
                r.delay_rts_after_send);
    if (!HAS_ADDRESSES)
        return;
    if (!(r.flags & ADDRB_BIT)) {
        std::fputs(" ^addrb", stdout);
        return;
    }
    std::printf(" addrb %s %s",
                address_word(r, ADDR_RECV_BIT, addr_recv_of(r), "addr_recv").c_str(),
                address_word(r, ADDR_DEST_BIT, addr_dest_of(r), "addr_dest").c_str());
}

}  // namespace lineconf
