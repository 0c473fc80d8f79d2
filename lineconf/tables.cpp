// SPDX-License-Identifier: GPL-2.0-or-later
// The command words, the UART type names, and the number parser of arguments.
#include <strings.h>

#include <cstdlib>

#include "lineconf.h"

namespace lineconf {

// Fixed tables for the command line, with the lookups and the number conversion that go with them.
// A word is matched by find_keyword, whose row gives its kind, its bits, the mask those bits
// replace and its attributes. The six speed words share the mask 0x1030, so a later one replaces
// an earlier one: spd_hi on flags 0x0034 gives 0x0014. UART types are translated both ways through
// one name table, and has_digits tells whether the value of parse_number came from a digit at all.
// Each table ends in a marker row, which the scans rely on to stop.
const KeywordEntry keyword_table[] = {
    {KIND_FLAG, "spd_normal", 0x0000, 0x1030, 2, 0},
    {KIND_FLAG, "spd_hi", 0x0010, 0x1030, 0, 0},
    {KIND_FLAG, "spd_vhi", 0x0020, 0x1030, 0, 0},
    {KIND_FLAG, "spd_shi", 0x1000, 0x1030, 0, 0},
    {KIND_FLAG, "spd_warp", 0x1010, 0x1030, 0, 0},
    {KIND_FLAG, "spd_cust", 0x0030, 0x1030, 0, 0},
    {KIND_FLAG, "SAK", 0x0004, 0x0004, 0, ATTR_INVERTIBLE},
    {KIND_FLAG, "Fourport", 0x0002, 0x0002, 0, ATTR_INVERTIBLE},
    {KIND_FLAG, "hup_notify", 0x0001, 0x0001, 0, ATTR_INVERTIBLE},
    {KIND_FLAG, "skip_test", 0x0040, 0x0040, 2, ATTR_INVERTIBLE},
    {KIND_FLAG, "auto_irq", 0x0080, 0x0080, 2, ATTR_INVERTIBLE},
    {KIND_FLAG, "split_termios", 0x0008, 0x0008, 2, ATTR_INVERTIBLE},
    {KIND_FLAG, "session_lockout", 0x0100, 0x0100, 2, ATTR_INVERTIBLE},
    {KIND_FLAG, "pgrp_lockout", 0x0200, 0x0200, 2, ATTR_INVERTIBLE},
    {KIND_FLAG, "callout_nohup", 0x0400, 0x0400, 2, ATTR_INVERTIBLE},
    {KIND_FLAG, "low_latency", 0x2000, 0x2000, 0, ATTR_INVERTIBLE},
    {KIND_PORT, "port", 0, 0, 0, ATTR_TAKES_ARG},
    {KIND_IRQ, "irq", 0, 0, 0, ATTR_TAKES_ARG},
    {KIND_DIVISOR, "divisor", 0, 0, 0, ATTR_TAKES_ARG},
    {KIND_UART, "uart", 0, 0, 0, ATTR_TAKES_ARG},
    {KIND_BAUD_BASE, "base", 0, 0, 0, ATTR_TAKES_ARG},
    {KIND_BAUD_BASE, "baud_base", 0, 0, 0, ATTR_TAKES_ARG},
    {KIND_CLOSE_DELAY, "close_delay", 0, 0, 0, ATTR_TAKES_ARG},
    {KIND_CLOSING_WAIT, "closing_wait", 0, 0, 0, ATTR_TAKES_ARG},
    {KIND_AUTOCONFIG, "autoconfig", 0, 0, 0, 0},
    {KIND_AUTOCONFIG, "autoconfigure", 0, 0, 0, 0},
    {KIND_GET_MULTIPORT, "get_multiport", 0, 0, 0, 0},
    {KIND_SET_MULTIPORT, "set_multiport", 0, 0, 0, 0},
    {KIND_RX_TRIGGER, "rx_trigger", 0, 0, 0, ATTR_TAKES_ARG},
    {KIND_TX_TRIGGER, "tx_trigger", 0, 0, 0, ATTR_TAKES_ARG},
    {KIND_FLOW_OFF, "flow_off", 0, 0, 0, ATTR_TAKES_ARG},
    {KIND_FLOW_ON, "flow_on", 0, 0, 0, ATTR_TAKES_ARG},
    {KIND_RX_TIMEOUT, "rx_timeout", 0, 0, 0, ATTR_TAKES_ARG},
    {KIND_DMA_CHANNEL, "dma_channel", 0, 0, 0, ATTR_TAKES_ARG},
    {KIND_RS485_FLAG, "rs485", SER_RS485_ENABLED, SER_RS485_ENABLED, 0, ATTR_INVERTIBLE},
    {KIND_RS485_FLAG, "rts_on_send", SER_RS485_RTS_ON_SEND, SER_RS485_RTS_ON_SEND, 0,
     ATTR_INVERTIBLE},
    {KIND_RS485_FLAG, "rts_after_send", SER_RS485_RTS_AFTER_SEND, SER_RS485_RTS_AFTER_SEND, 0,
     ATTR_INVERTIBLE},
    {KIND_RS485_FLAG, "rx_during_tx", SER_RS485_RX_DURING_TX, SER_RS485_RX_DURING_TX, 0,
     ATTR_INVERTIBLE},
    {KIND_RS485_FLAG, "terminate_bus", SER_RS485_TERMINATE_BUS, SER_RS485_TERMINATE_BUS, 0,
     ATTR_INVERTIBLE},
    {KIND_RS485_DELAY_BEFORE, "delay_rts_before_send", 0, 0, 0, ATTR_TAKES_ARG},
    {KIND_RS485_DELAY_AFTER, "delay_rts_after_send", 0, 0, 0, ATTR_TAKES_ARG},
#ifdef SER_RS485_ADDRB
    // ^addrb turns addressing off with its addresses, which the kernel refuses without it.
    {KIND_RS485_FLAG, "addrb", SER_RS485_ADDRB,
     SER_RS485_ADDRB | SER_RS485_ADDR_RECV | SER_RS485_ADDR_DEST, 0, ATTR_INVERTIBLE},
    {KIND_RS485_ADDR_RECV, "addr_recv", SER_RS485_ADDR_RECV, SER_RS485_ADDR_RECV, 0,
     ATTR_TAKES_ARG | ATTR_INVERTIBLE | ATTR_BARE_WHEN_NEGATED},
    {KIND_RS485_ADDR_DEST, "addr_dest", SER_RS485_ADDR_DEST, SER_RS485_ADDR_DEST, 0,
     ATTR_TAKES_ARG | ATTR_INVERTIBLE | ATTR_BARE_WHEN_NEGATED},
#endif
    {0, nullptr, 0, 0, 0, 0},
};

// Row order matters, because both scans stop at the first match. Type 0 reads back as "unknown"
// although "none" also gives 0, and type 10 reads back as "16950/954". Type 9 has no row. The row
// with -1 ends the table, so -1 can't be used as a type.
const UartName uart_names[] = {
    {0, "unknown"}, {1, "8250"},    {2, "16450"}, {3, "16550"},      {4, "16550A"}, {5, "Cirrus"},
    {6, "16650"},   {7, "16650V2"}, {8, "16750"}, {10, "16950/954"}, {10, "16950"}, {10, "16954"},
    {11, "16654"},  {12, "16850"},  {0, "none"},  {-1, nullptr},
};

const char* find_uart_name(int type) {
    for (const UartName* row = uart_names; row->type != -1; ++row)
        if (row->type == type)
            return row->name;
    return nullptr;
}

// Never gives null, so the result can be printed directly. The fallback is not a row of the table:
// type 9 gives "undefined", but uart_type_of("undefined") gives -1.
const char* uart_name_of(int type) {
    const char* name = find_uart_name(type);
    return name != nullptr ? name : "undefined";
}

// Ignores case but needs the whole name: "16550a" gives 4, and "1655" gives -1. The name must not
// be null.
int uart_type_of(const char* name) {
    for (const UartName* row = uart_names; row->type != -1; ++row)
        if (::strcasecmp(row->name, name) == 0)
            return row->type;
    return -1;
}

// A leading '^' is not dropped here, so the caller has to strip it before the lookup.
const KeywordEntry* find_keyword(const char* word) {
    for (const KeywordEntry* row = keyword_table; row->keyword != nullptr; ++row)
        if (::strcasecmp(row->keyword, word) == 0)
            return row;
    return nullptr;
}

// The conversions are those of sscanf's %x, %o and %d, which glibc builds on
// strtoul and strtol and then narrows to 32 bits; calling them directly keeps
// that result without sscanf's undefined behaviour on overflow. Text without
// digits gives 0.
std::int32_t parse_number(const char* text) {
    // The prefix tests look at the first character, so with the spaces left in, " 0x10" would be
    // read as decimal and give 0.
    while (*text == ' ')
        ++text;
    // Converted at 64 bits and then narrowed, so a number past 32 bits keeps
    // its low bits where long has 32 bits too, rather than saturating.
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        return static_cast<std::int32_t>(
            static_cast<std::uint32_t>(std::strtoull(text + 2, nullptr, 16)));
    // A lone "0" goes on to the decimal conversion. "011" gives 9 here, and "09" gives 0 because 9
    // is no octal digit.
    if (text[0] == '0' && text[1] != '\0')
        return static_cast<std::int32_t>(
            static_cast<std::uint32_t>(std::strtoull(text + 1, nullptr, 8)));
    // Only this branch is meant for a sign: "-5" gives -5. Past 64 bits strtoll clamps, so a huge
    // positive number narrows to -1.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(std::strtoll(text, nullptr, 10)));
}

// Takes the same branches as parse_number and must change together with it, or a word could pass
// here and be converted in another base there. Trailing text is accepted: "5x" passes, while "0x"
// and "09" do not.
bool has_digits(const char* text) {
    while (*text == ' ')
        ++text;
    char* end = nullptr;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        std::strtoull(text + 2, &end, 16);
        return end != text + 2;
    }
    // Without the second test a lone "0" would be converted from the empty string after it and
    // count as having no digits.
    if (text[0] == '0' && text[1] != '\0') {
        std::strtoull(text + 1, &end, 8);
        return end != text + 1;
    }
    std::strtoll(text, &end, 10);
    // With nothing converted, strtoll sets end back to the start of its text, as for "" or "-".
    return end != text;
}

}  // namespace lineconf
