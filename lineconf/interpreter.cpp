// SPDX-License-Identifier: GPL-2.0-or-later
// The setting interpreter: the words of a change worked into the serial
// record, handed to the driver once, and the driver's record judged after.
#include <cerrno>
#include <cstdio>

#include "field_rows.h"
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

Verdict read_serial_record(PortDriver& port, serial_struct& record) {
    if (port.get_serial(&record) < 0)
        return system_fault("Cannot get serial info", errno);
    return {};
}

Verdict hand_over(PortDriver& port, const serial_struct& record) {
    if (port.set_serial(&record) < 0)
        return system_fault("Cannot set serial info", errno);
    return {};
}

namespace {

// The driver's record after a change, judged against what was asked.
Verdict judge_read_back(PortDriver& port, const serial_struct& asked, serial_struct& held,
                        AskedChanges& changes) {
    if (Verdict v = read_serial_record(port, held); !v.ok())
        return v;
    if (all_kept(changes, asked, held))
        return {};
    changes.asked = asked;
    changes.held = held;
    return {Fault::NOT_KEPT, nullptr, 0};
}

// The kinds that act at once: each hands the driver every change made so
// far, because what it does depends on it (autoconfiguration reads
// auto_irq, skip_test, port and irq).
Verdict act_now(const KeywordEntry& row, PortDriver& port, serial_struct& work,
                std::span<char* const> words, std::size_t& position, const char* argument,
                AskedChanges& changes) {
    switch (row.kind) {
        case KIND_AUTOCONFIG: {
            if (Verdict v = hand_over(port, work); !v.ok())
                return v;
            if (port.autoconfigure() < 0)
                return system_fault("Cannot autoconfigure port", errno);
            const serial_struct asked = work;
            // The type, and with auto_irq the interrupt, are the probe's to decide.
            changes.fields &= ~ASKED_UART;
            if (asked.flags & static_cast<int>(ASYNC_AUTO_IRQ))
                changes.fields &= ~ASKED_IRQ;
            if (Verdict v = judge_read_back(port, asked, work, changes); !v.ok())
                return v;
            changes.fields = 0;
            changes.flag_bits = 0;
            return {};
        }
        case KIND_GET_MULTIPORT:
            if (Verdict v = hand_over(port, work); !v.ok())
                return v;
            return show_multiport(port);
        case KIND_SET_MULTIPORT:
            if (Verdict v = hand_over(port, work); !v.ok())
                return v;
            return set_multiport_pairs(port, words, position);
        // Set before the walk, in one change of their own record.
        case KIND_RS485_FLAG:
        case KIND_RS485_DELAY_BEFORE:
        case KIND_RS485_DELAY_AFTER:
        case KIND_RS485_ADDR_RECV:
        case KIND_RS485_ADDR_DEST:
            return {};
        case KIND_RX_TRIGGER:
        case KIND_TX_TRIGGER:
        case KIND_FLOW_OFF:
        case KIND_FLOW_ON:
        case KIND_RX_TIMEOUT:
        case KIND_DMA_CHANNEL:
            return set_esp_value(port, row.kind, parse_number(argument));
        default:
            return {Fault::UNHANDLED_KIND, nullptr, row.kind};
    }
}

bool is_esp_value(int kind) {
    return kind >= KIND_RX_TRIGGER && kind <= KIND_DMA_CHANNEL;
}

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
        if (Verdict v = read_word(words, position, read); !v.ok())
            return v;
        const KeywordEntry* row = read.row;
        const bool negated = read.negated;
        const char* argument = read.argument;
        if (row->kind == KIND_FLAG) {
            work.flags &= ~row->mask;
            if (!negated)
                work.flags |= row->bits;
            changes.flag_bits |= row->mask;
        } else if (const auto* field = field_row_of(serial_fields, row->kind)) {
            if (Fault fault = field->set(work, argument); fault == Fault::NOT_A_NUMBER)
                return {fault, read.word, 0, argument};
            else if (fault != Fault::NONE)
                return {fault, argument, 0};
            changes.fields |= field->asked;
        } else if (Verdict v = check_rs485_word(read); !v.ok()) {
            return v;
        } else if (Verdict v = act_now(*row, port, work, words, position, argument, changes);
                   !v.ok()) {
            return v;
        }
    }
    if (Verdict v = hand_over(port, work); !v.ok())
        return v;
    changes.all_written = true;
    if (!changes.any())
        return {};
    serial_struct held{};
    return judge_read_back(port, work, held, changes);
}

}  // namespace

Verdict numbers_have_digits(std::span<char* const> words) {
    serial_struct scratch{};
    std::size_t position = 0;
    while (position < words.size()) {
        ReadWord w;
        // The interpreter stops at a word it cannot read; what follows never runs.
        if (!read_word(words, position, w).ok())
            return {};
        if (w.row->kind == KIND_SET_MULTIPORT)
            return multiport_values_have_digits(words, position);
        if (w.argument == nullptr)
            continue;
        const auto* field = field_row_of(serial_fields, w.row->kind);
        const bool refused =
            field != nullptr            ? field->set(scratch, w.argument) == Fault::NOT_A_NUMBER
            : is_esp_value(w.row->kind) ? !has_digits(w.argument)
                                        : check_rs485_word(w).fault == Fault::NOT_A_NUMBER;
        if (refused)
            return {Fault::NOT_A_NUMBER, w.word, 0, w.argument};
    }
    return {};
}

Verdict interpret_words(const RunSettings& settings, PortDriver& port, std::span<char* const> words,
                        AskedChanges& changes) {
    if (Verdict v = numbers_have_digits(words); !v.ok())
        return v;
    serial_struct work{};
    if (Verdict v = read_serial_record(port, work); !v.ok())
        return v;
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
    // Discarded on return: this overload's caller can learn that something was not kept, but not
    // which field.
    AskedChanges changes;
    return interpret_words(settings, port, words, changes);
}

void apply_commands(const RunSettings& settings, const char* device, std::span<char* const> words) {
    // Refused before the port is even opened.
    if (Verdict v = numbers_have_digits(words); !v.ok())
        fail(v);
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
