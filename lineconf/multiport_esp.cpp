// SPDX-License-Identifier: GPL-2.0-or-later
// The multiport record (get_multiport, set_multiport) and the Hayes ESP
// record (its six values and its part of the -a report).
#include <strings.h>

#include <cerrno>
#include <cstdio>

#include "lineconf.h"
#include "serial_driver.h"

namespace lineconf {

namespace {

// The words after "set_multiport", tried in this order.
struct MultiportField {
    const char* keyword;
    // Each row sets exactly one of the two member pointers and leaves the other null.
    // set_multiport_pairs tests port first and otherwise writes through byte without a test, so a
    // row with both null would write through a null member pointer.
    int serial_multiport_struct::*port;            // a port field takes the whole value
    unsigned char serial_multiport_struct::*byte;  // a mask or match field, the low 8 bits
};

const MultiportField multiport_fields[] = {
    {"port_monitor", &serial_multiport_struct::port_monitor, nullptr},
    {"port1", &serial_multiport_struct::port1, nullptr},
    {"mask1", nullptr, &serial_multiport_struct::mask1},
    {"match1", nullptr, &serial_multiport_struct::match1},
    {"port2", &serial_multiport_struct::port2, nullptr},
    {"mask2", nullptr, &serial_multiport_struct::mask2},
    {"match2", nullptr, &serial_multiport_struct::match2},
    {"port3", &serial_multiport_struct::port3, nullptr},
    {"mask3", nullptr, &serial_multiport_struct::mask3},
    {"match3", nullptr, &serial_multiport_struct::match3},
    {"port4", &serial_multiport_struct::port4, nullptr},
    {"mask4", nullptr, &serial_multiport_struct::mask4},
    {"match4", nullptr, &serial_multiport_struct::match4},
};

// The whole word has to match but its case does not matter: "PORT1" finds port1, while "port"
// finds nothing and gives nullptr.
const MultiportField* find_multiport_field(const char* word) {
    for (const MultiportField& field : multiport_fields)
        if (::strcasecmp(field.keyword, word) == 0)
            return &field;
    return nullptr;
}

}  // namespace

Verdict show_multiport(PortDriver& port) {
    serial_multiport_struct multi{};
    // errno is read in the same statement that leaves the function, before any other call can
    // overwrite it.
    if (port.get_multiport(&multi) < 0)
        return system_fault("Cannot get multiport config", errno);
    std::printf("Multiport config for irq %d:\n", multi.irq);
    std::printf("\tPort monitor = 0x%x\n", static_cast<unsigned>(multi.port_monitor));
    // Copying the twelve members into a table of int lets one loop print all four ports, although
    // the masks and matches are single bytes in the record.
    const int regs[4][3] = {{multi.port1, multi.mask1, multi.match1},
                            {multi.port2, multi.mask2, multi.match2},
                            {multi.port3, multi.mask3, multi.match3},
                            {multi.port4, multi.mask4, multi.match4}};
    for (int i = 0; i < 4; ++i)
        std::printf("\tPort%d = 0x%x, mask=0x%x, match=0x%x\n", i + 1,
                    static_cast<unsigned>(regs[i][0]), static_cast<unsigned>(regs[i][1]),
                    static_cast<unsigned>(regs[i][2]));
    return {};
}

void print_multiport_keywords() {
    std::fputs("\nValid keywords after set_multiport are:\n", stderr);
    std::fputs("\tport_monitor, port[1-4], mask[1-4], match[1-4]\n\n", stderr);
    std::fputs("All arguments take an numeric argument following the keyword.\n", stderr);
    std::fputs("Use a leading '0x' for hex numbers.\n\n", stderr);
}

// The driver's present record is read first and the pairs are laid over it, so fields that no pair
// names go back with the values they had. Only a fault leaves words unread; on success position
// stands at the end of the words.
Verdict set_multiport_pairs(PortDriver& port, std::span<char* const> words, std::size_t& position) {
    serial_multiport_struct multi{};
    if (port.get_multiport(&multi) < 0)
        return system_fault("Cannot get multiport config", errno);
    // This comes after the read, so a port whose multiport record cannot be read gives that error
    // instead of the keyword list. With no words the list is printed, nothing is written, and the
    // verdict is still a good one.
    if (position >= words.size()) {
        print_multiport_keywords();
        return {};
    }
    // The record is written once, after every pair is read, so a bad pair changes nothing.
    while (position < words.size()) {
        const char* keyword = words[position++];
        // A keyword that is the last word has no value to read, and words[position] would lie past
        // the end of the span.
        if (position >= words.size())
            return {Fault::MULTIPORT_NO_VALUE, keyword, 0};
        const MultiportField* field = find_multiport_field(keyword);
        if (field == nullptr)
            return {Fault::MULTIPORT_UNKNOWN, keyword, 0};
        std::int32_t value = parse_number(words[position++]);
        // A port address is stored whole, while a mask or match keeps its low 8 bits: "mask1
        // 0x1ff" stores 0xff.
        if (field->port != nullptr)
            multi.*(field->port) = value;
        else
            multi.*(field->byte) = static_cast<unsigned char>(value & 0xFF);
    }
    if (port.set_multiport(&multi) < 0)
        return system_fault("Cannot set multiport config", errno);
    return {};
}

Verdict multiport_values_have_digits(std::span<char* const> words, std::size_t position) {
    // position is a copy here, so the caller's own place in the words does not move. The + 1 asks
    // for a full pair; a lone keyword at the end is passed over, and set_multiport_pairs answers
    // it with MULTIPORT_NO_VALUE.
    while (position + 1 < words.size()) {
        const char* keyword = words[position++];
        const char* value = words[position++];
        // The scan stops at an unknown keyword with a good verdict, because set_multiport_pairs
        // will stop at the same word and name it. Looking at later values could report a fault
        // that lies behind the first one.
        if (find_multiport_field(keyword) == nullptr)
            return {};
        if (!has_digits(value))
            return {Fault::NOT_A_NUMBER, keyword, 0, value};
    }
    return {};
}

void show_esp(PortDriver& port) {
    hayes_esp_config esp{};
    // A port that gives no ESP record is no error in a report; its part is just left out.
    if (port.get_esp(&esp) < 0)
        return;
    std::printf("\tHayes ESP enhanced mode configuration:\n");
    std::printf("\t\tRX trigger level: %d, TX trigger level: %d\n", esp.rx_trigger, esp.tx_trigger);
    std::printf("\t\tFlow off level: %d, Flow on level: %d\n", esp.flow_off, esp.flow_on);
    std::printf("\t\tRX timeout: %u, DMA channel: %d\n\n", static_cast<unsigned>(esp.rx_timeout),
                static_cast<int>(esp.dma_channel));
}

// One value changes per call: the record is read, a single field replaced and the whole written
// back, so the other five shown by show_esp keep what the driver held.
Verdict set_esp_value(PortDriver& port, int kind, std::int32_t value) {
    hayes_esp_config esp{};
    // Every failure of this read counts as the port not being an ESP one; errno is not passed on.
    if (port.get_esp(&esp) < 0)
        return {Fault::ESP_ONLY, nullptr, 0};
    // No range is checked: the ESP driver itself decides what it accepts.
    auto low16 = static_cast<std::int16_t>(value);
    switch (kind) {
        case KIND_RX_TRIGGER:
            esp.rx_trigger = low16;
            break;
        case KIND_TX_TRIGGER:
            esp.tx_trigger = low16;
            break;
        case KIND_FLOW_OFF:
            esp.flow_off = low16;
            break;
        case KIND_FLOW_ON:
            esp.flow_on = low16;
            break;
        case KIND_RX_TIMEOUT:
            esp.rx_timeout = static_cast<std::uint8_t>(value);
            break;
        case KIND_DMA_CHANNEL:
            esp.dma_channel = static_cast<std::int8_t>(value);
            break;
        // Leaving from here skips set_esp, so a kind that is not an ESP value writes nothing, and
        // the verdict carries the kind for the message.
        default:
            return {Fault::UNHANDLED_KIND, nullptr, kind};
    }
    if (port.set_esp(&esp) < 0)
        return {Fault::ESP_SET, nullptr, 0};
    return {};
}

}  // namespace lineconf
