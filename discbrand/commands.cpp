// SPDX-License-Identifier: GPL-2.0-or-later
// The packet commands discbrand sends, each built into the one command record.
#include "commands.h"

#include <algorithm>

namespace discbrand {

namespace {

// A reply the drive cuts short must not leave an earlier command's bytes behind.
void start(PacketCommand& command, std::span<std::uint8_t> reply, std::uint8_t opcode) {
    std::fill(reply.begin(), reply.end(), std::uint8_t{0});
    command.clear();
    command.set_cdb_byte(0, opcode);
}

}  // namespace

// Exactly needed bytes are enough: with needed 9, a count of 9 gives nothing and 8 gives 8. An
// unknown count also gives nothing, and the caller then reads zeros from the cleared buffer for
// whatever did not arrive.
std::optional<std::size_t> short_reply(const PacketCommand& command, std::size_t needed) {
    std::optional<std::size_t> received = command.bytes_received();
    if (received && *received < needed)
        return received;
    return std::nullopt;
}

int mode_sense_page_30(PacketCommand& command, std::span<std::uint8_t> reply) {
    start(command, reply, MODE_SENSE_10);
    command.set_cdb_byte(2, PAGE_RICOH);
    command.set_cdb_byte(8, MODE_SENSE_LENGTH);
    // The argument is the index of the last byte, so 9 makes a ten-byte command.
    command.end_cdb(9);
    // The transport sees only a pointer, so reply must hold at least MODE_SENSE_LENGTH bytes.
    return command.transport(CGC_DATA_READ, reply.data(), MODE_SENSE_LENGTH);
}

int get_configuration(PacketCommand& command, std::span<std::uint8_t> buffer) {
    // The callers bound the length by MAX_PROFILE_LIST, far inside 16 bits.
    auto length = static_cast<std::uint16_t>(buffer.size());
    start(command, buffer, GET_CONFIGURATION);
    command.set_cdb_byte(1, RT_ONE_FEATURE);
    // The length goes high byte first: 264 is sent as 01h, 08h. The same number is the transfer
    // length below, so drive and kernel agree on it.
    command.set_cdb_byte(7, static_cast<std::uint8_t>(length >> 8));
    command.set_cdb_byte(8, static_cast<std::uint8_t>(length & 0xff));
    command.end_cdb(9);
    return command.transport(CGC_DATA_READ, buffer.data(), length);
}

int read_dvd_structure(PacketCommand& command, std::span<std::uint8_t> reply) {
    start(command, reply, READ_DVD_STRUCTURE);
    command.set_cdb_byte(9, DVD_STRUCTURE_LENGTH);
    // This command has twelve bytes, hence index 11. The bytes not set here stay zero from
    // start().
    command.end_cdb(11);
    return command.transport(CGC_DATA_READ, reply.data(), DVD_STRUCTURE_LENGTH);
}

int vendor_f9(PacketCommand& command, std::uint8_t f9_mode, std::uint8_t book_type) {
    // No data comes back, so the empty span leaves nothing to clear.
    start(command, {}, VENDOR_F9H);
    command.set_cdb_byte(1, f9_mode);
    command.set_cdb_byte(2, book_type);
    // Modes 06h, 0ch and 14h have bit 04h and send ffh; 01h and 02h send 00h.
    command.set_cdb_byte(3, (f9_mode & 0x04) ? 0xff : 0x00);
    command.end_cdb(9);
    return command.transport(CGC_DATA_NONE, nullptr, 0);
}

int vendor_fa(PacketCommand& command, std::span<std::uint8_t> reply, std::uint8_t which) {
    start(command, reply, VENDOR_FAH);
    command.set_cdb_byte(1, which);
    command.set_cdb_byte(8, UNIT_SETTING_LENGTH);
    command.end_cdb(9);
    return command.transport(CGC_DATA_READ, reply.data(), UNIT_SETTING_LENGTH);
}

}  // namespace discbrand
