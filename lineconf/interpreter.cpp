// SPDX-License-Identifier: GPL-2.0-or-later
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "lineconf.h"
#include "serial_driver.h"

namespace lineconf {

Verdict system_fault(const char* text, int err) {
    return {Fault::SYSTEM, text, err};
}

void fail(const Verdict& verdict) {
    std::fflush(stdout);
    switch (verdict.fault) {
        case Fault::NONE:
            break;
        case Fault::SYSTEM:
            print_system_error(verdict.text, verdict.number);
            break;
        case Fault::INVALID_FLAG:
            std::fprintf(stderr, "Invalid flag: %s\n", verdict.text);
            break;
        case Fault::NOT_INVERTIBLE:
            std::fprintf(stderr, "This flag can not be inverted: %s\n", verdict.text);
            break;
        case Fault::MISSING_ARGUMENT:
            std::fprintf(stderr, "Missing argument for %s\n", verdict.text);
            break;
        case Fault::ILLEGAL_UART:
            std::fprintf(stderr, "Illegal UART type: %s", verdict.text);
            break;
        case Fault::UNHANDLED_KIND:
            std::fprintf(stderr, "Internal error: unhandled cmd #%d\n", verdict.number);
            break;
        case Fault::MULTIPORT_NO_VALUE:
            print_multiport_keywords();
            break;
        case Fault::MULTIPORT_UNKNOWN:
            std::fprintf(stderr, "Unknown keyword %s.\n", verdict.text);
            print_multiport_keywords();
            break;
        case Fault::ESP_ONLY:
            std::fputs(
                "\nError: rx_trigger, tx_trigger, flow_off, flow_on, rx_timeout, and dma_channel\n"
                "are only valid for Hayes ESP ports.\n\n",
                stdout);
            break;
        case Fault::ESP_SET:
            std::fputs("Cannot set Hayes ESP info\n", stdout);
            break;
    }
    std::exit(1);
}

Verdict interpret_words(const RunSettings& settings, PortDriver& port,
                        std::span<char* const> words) {
    // The working copy is the kernel's whole record, so the fields no word
    // names go back exactly as the driver gave them.
    serial_struct work{};
    if (port.get_serial(&work) < 0)
        return system_fault("Cannot get serial info", errno);
    if (settings.opt_zero)
        work.flags = 0;

    std::size_t position = 0;
    while (position < words.size()) {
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
        if (row->attrs & ATTR_TAKES_ARG) {
            if (position >= words.size())
                return {Fault::MISSING_ARGUMENT, word, 0};
            argument = words[position++];
        }
        switch (row->kind) {
            case KIND_FLAG:
                work.flags &= ~row->mask;
                if (!negated)
                    work.flags |= row->bits;
                break;
            case KIND_PORT:
                work.port = static_cast<unsigned>(parse_number(argument));
                break;
            case KIND_IRQ:
                work.irq = parse_number(argument);
                break;
            case KIND_DIVISOR:
                work.custom_divisor = parse_number(argument);
                break;
            case KIND_UART: {
                int type = uart_type_of(argument);
                if (type == -1)
                    return {Fault::ILLEGAL_UART, argument, 0};
                work.type = type;
                break;
            }
            case KIND_BAUD_BASE:
                work.baud_base = parse_number(argument);
                break;
            case KIND_CLOSE_DELAY:
                work.close_delay = static_cast<unsigned short>(parse_number(argument));
                break;
            case KIND_CLOSING_WAIT:
                if (::strcasecmp(argument, "infinite") == 0)
                    work.closing_wait = 0;
                else if (::strcasecmp(argument, "none") == 0)
                    work.closing_wait = 0xFFFF;
                else
                    work.closing_wait = static_cast<unsigned short>(parse_number(argument));
                break;
            // The immediate kinds hand the driver every change made so far,
            // because what they do depends on it (autoconfiguration reads
            // auto_irq, skip_test, port and irq).
            case KIND_AUTOCONFIG:
                if (port.set_serial(&work) < 0)
                    return system_fault("Cannot set serial info", errno);
                if (port.autoconfigure() < 0)
                    return system_fault("Cannot autoconfigure port", errno);
                if (port.get_serial(&work) < 0)
                    return system_fault("Cannot get serial info", errno);
                break;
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
            default:
                return {Fault::UNHANDLED_KIND, nullptr, row->kind};
        }
    }
    if (port.set_serial(&work) < 0)
        return system_fault("Cannot set serial info", errno);
    return {};
}

void apply_commands(const RunSettings& settings, const char* device, std::span<char* const> words) {
    int fd = open_port(device);
    if (fd < 0) {
        int err = errno;
        if (!(settings.report_level == LEVEL_BRIEF && err == ENOENT))
            print_system_error(device, err);
        std::exit(201);
    }
    DevicePort port(fd);
    Verdict verdict = interpret_words(settings, port, words);
    if (!verdict.ok())
        fail(verdict);
    close_port(fd);
    if (settings.opt_verbose)
        report_port(settings, device);
}

}  // namespace lineconf
