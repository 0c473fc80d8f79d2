// SPDX-License-Identifier: GPL-2.0-or-later
#include <strings.h>

#include <cerrno>
#include <cstdio>

#include "lineconf.h"
#include "serial_driver.h"

namespace lineconf {

Verdict read_word(std::span<char* const> words, std::size_t& position, ReadWord& out) {
    const char* word = words[position++];
    bool negated = word[0] == '^';
    if (negated)
        ++word;
    const KeywordEntry* row = find_keyword(word);
    if (row == nullptr)
        return {Fault::INVALID_FLAG, word, 0};
    if (negated && !(row->attrs & ATTR_INVERTIBLE))
        return {Fault::NOT_INVERTIBLE, word, 0};
    const char* argument = nullptr;
    if ((row->attrs & ATTR_TAKES_ARG) && !(negated && (row->attrs & ATTR_BARE_WHEN_NEGATED))) {
        if (position >= words.size())
            return {Fault::MISSING_ARGUMENT, word, 0};
        argument = words[position++];
    }
    out = {row, word, negated, argument};
    return {};
}

namespace {

// The working copy is the kernel's whole record, so the fields no word
// names go back exactly as the driver gave them.
Verdict walk_words(const RunSettings& settings, PortDriver& port, std::span<char* const> words,
                   serial_struct work, AskedChanges& changes) {
    if (settings.opt_zero) {
        work.flags = 0;
        changes.flag_bits = named_flag_bits();
    }

    std::size_t position = 0;
    while (position < words.size()) {
        ReadWord read;
        Verdict verdict = read_word(words, position, read);
        if (!verdict.ok())
            return verdict;
        const KeywordEntry* row = read.row;
        const bool negated = read.negated;
        const char* argument = read.argument;
        switch (row->kind) {
            case KIND_FLAG:
                work.flags &= ~row->mask;
                if (!negated)
                    work.flags |= row->bits;
                changes.flag_bits |= row->mask;
                break;
            case KIND_PORT:
                work.port = static_cast<unsigned>(parse_number(argument));
                changes.fields |= ASKED_PORT;
                break;
            case KIND_IRQ:
                work.irq = parse_number(argument);
                changes.fields |= ASKED_IRQ;
                break;
            case KIND_DIVISOR:
                work.custom_divisor = parse_number(argument);
                changes.fields |= ASKED_DIVISOR;
                break;
            case KIND_UART: {
                int type = uart_type_of(argument);
                if (type == -1)
                    return {Fault::ILLEGAL_UART, argument, 0};
                work.type = type;
                changes.fields |= ASKED_UART;
                break;
            }
            case KIND_BAUD_BASE:
                work.baud_base = parse_number(argument);
                changes.fields |= ASKED_BAUD_BASE;
                break;
            case KIND_CLOSE_DELAY:
                work.close_delay = static_cast<unsigned short>(parse_number(argument));
                changes.fields |= ASKED_CLOSE_DELAY;
                break;
            case KIND_CLOSING_WAIT:
                if (::strcasecmp(argument, "infinite") == 0)
                    work.closing_wait = 0;
                else if (::strcasecmp(argument, "none") == 0)
                    work.closing_wait = 0xFFFF;
                else
                    work.closing_wait = static_cast<unsigned short>(parse_number(argument));
                changes.fields |= ASKED_CLOSING_WAIT;
                break;
            // The immediate kinds hand the driver every change made so far,
            // because what they do depends on it (autoconfiguration reads
            // auto_irq, skip_test, port and irq).
            case KIND_AUTOCONFIG: {
                if (port.set_serial(&work) < 0)
                    return system_fault("Cannot set serial info", errno);
                if (port.autoconfigure() < 0)
                    return system_fault("Cannot autoconfigure port", errno);
                const serial_struct asked = work;
                if (port.get_serial(&work) < 0)
                    return system_fault("Cannot get serial info", errno);
                // The type, and with auto_irq the interrupt, are the probe's to decide.
                changes.fields &= ~ASKED_UART;
                if (asked.flags & static_cast<int>(ASYNC_AUTO_IRQ))
                    changes.fields &= ~ASKED_IRQ;
                if (!all_kept(changes, asked, work)) {
                    changes.asked = asked;
                    changes.held = work;
                    return {Fault::NOT_KEPT, nullptr, 0};
                }
                changes.fields = 0;
                changes.flag_bits = 0;
                break;
            }
            case KIND_GET_MULTIPORT: {
                if (port.set_serial(&work) < 0)
                    return system_fault("Cannot set serial info", errno);
                Verdict verdict = show_multiport(port);
                if (!verdict.ok())
                    return verdict;
                break;
            }
            case KIND_SET_MULTIPORT: {
                if (port.set_serial(&work) < 0)
                    return system_fault("Cannot set serial info", errno);
                Verdict verdict = set_multiport_pairs(port, words, position);
                if (!verdict.ok())
                    return verdict;
                break;
            }
            case KIND_RX_TRIGGER:
            case KIND_TX_TRIGGER:
            case KIND_FLOW_OFF:
            case KIND_FLOW_ON:
            case KIND_RX_TIMEOUT:
            case KIND_DMA_CHANNEL: {
                Verdict verdict = set_esp_value(port, row->kind, parse_number(argument));
                if (!verdict.ok())
                    return verdict;
                break;
            }
            // Set before the walk, in one change of their own record.
            case KIND_RS485_FLAG:
            case KIND_RS485_DELAY_BEFORE:
            case KIND_RS485_DELAY_AFTER:
            case KIND_RS485_ADDR_RECV:
            case KIND_RS485_ADDR_DEST: {
                Verdict checked = check_rs485_word(read);
                if (!checked.ok())
                    return checked;
                break;
            }
            default:
                return {Fault::UNHANDLED_KIND, nullptr, row->kind};
        }
    }
    if (port.set_serial(&work) < 0)
        return system_fault("Cannot set serial info", errno);
    changes.all_written = true;
    if (!changes.any())
        return {};
    serial_struct held{};
    if (port.get_serial(&held) < 0)
        return system_fault("Cannot get serial info", errno);
    if (!all_kept(changes, work, held)) {
        changes.asked = work;
        changes.held = held;
        return {Fault::NOT_KEPT, nullptr, 0};
    }
    return {};
}

}  // namespace

Verdict interpret_words(const RunSettings& settings, PortDriver& port, std::span<char* const> words,
                        AskedChanges& changes) {
    serial_struct work{};
    if (port.get_serial(&work) < 0)
        return system_fault("Cannot get serial info", errno);
    // The RS-485 record goes next: a driver without RS-485, or one that
    // refuses the record, then stops the line before anything is changed.
    Verdict verdict = change_rs485(port, words, changes.rs485);
    if (!verdict.ok()) {
        undo_rs485(port, changes.rs485);
        return verdict;
    }
    verdict = walk_words(settings, port, words, work, changes);
    // A line the driver refused is not half applied; once its last write
    // went through, what follows only judges it.
    if (!verdict.ok() && verdict.fault != Fault::NOT_KEPT && !changes.all_written) {
        undo_rs485(port, changes.rs485);
        return verdict;
    }
    if (verdict.ok() && !changes.rs485.judged_kept)
        return {Fault::NOT_KEPT, nullptr, 0};
    return verdict;
}

Verdict interpret_words(const RunSettings& settings, PortDriver& port,
                        std::span<char* const> words) {
    AskedChanges changes;
    return interpret_words(settings, port, words, changes);
}

void apply_commands(const RunSettings& settings, const char* device, std::span<char* const> words) {
    {
        DevicePort port(device);
        if (!port.is_open()) {
            if (!(settings.report_level == LEVEL_BRIEF && port.open_error() == ENOENT))
                print_system_error(device, port.open_error());
            end_program(EXIT_CANNOT_OPEN_FOR_CHANGE);
        }
        AskedChanges changes;
        Verdict verdict = interpret_words(settings, port, words, changes);
        if (verdict.fault == Fault::NOT_KEPT) {
            print_unkept_changes(device, changes);
            print_unkept_rs485(device, changes.rs485);
        }
        if (verdict.fault == Fault::NO_RS485) {
            std::fflush(stdout);
            std::fprintf(stderr, "%s: the driver has no RS-485 mode\n", device);
        }
        if (!verdict.ok())
            fail(verdict);
    }
    if (settings.opt_verbose)
        report_port(settings, device);
}

}  // namespace lineconf
