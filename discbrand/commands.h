// SPDX-License-Identifier: GPL-2.0-or-later
// One function per packet command the program sends. Each clears the buffer
// the reply goes into, builds its command block, carries it and returns the
// transport's result (0, -1 or the packed sense). The bytes the caller goes
// on to read from each reply are named beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "packet_command.h"

namespace discbrand {

constexpr std::uint8_t GET_CONFIGURATION = 0x46;
constexpr std::uint8_t MODE_SENSE_10 = 0x5a;
constexpr std::uint8_t READ_DVD_STRUCTURE = 0xad;
constexpr std::uint8_t VENDOR_F9H = 0xf9;  // set the Book Type
constexpr std::uint8_t VENDOR_FAH = 0xfa;  // ask for a unit setting

constexpr std::uint8_t PAGE_RICOH = 0x30;
constexpr std::uint8_t RT_ONE_FEATURE = 0x02;
constexpr std::uint8_t FA_DVD_PLUS_RW = 0x00;
constexpr std::uint8_t FA_DVD_PLUS_R = 0x10;

// Reply lengths asked for, and how far into each reply the program reads.
constexpr unsigned MODE_SENSE_LENGTH = 10;
constexpr std::size_t MODE_SENSE_NEEDED = 9;  // byte 8, the page code
constexpr unsigned CONFIG_HEADER_LENGTH = 8;
constexpr std::size_t CONFIG_HEADER_NEEDED = 8;
constexpr unsigned DVD_STRUCTURE_LENGTH = 20;
constexpr std::size_t DVD_STRUCTURE_NEEDED = 5;  // byte 4, the Book Type Field
constexpr unsigned UNIT_SETTING_LENGTH = 6;
constexpr std::size_t UNIT_SETTING_NEEDED = 5;  // byte 4, the setting

// The count received when the drive sent fewer than needed bytes; nothing
// when it sent enough or the interface does not say.
std::optional<std::size_t> short_reply(const PacketCommand& command, std::size_t needed);

// MODE SENSE(10), current values of vendor page 30h, into reply[0..9].
int mode_sense_page_30(PacketCommand& command, std::span<std::uint8_t> reply);
// GET CONFIGURATION from the Profile List feature; the allocation length is
// buffer's size (the 8-byte header first, then the whole list).
int get_configuration(PacketCommand& command, std::span<std::uint8_t> buffer);
// READ DVD STRUCTURE, physical format information of layer 0, into reply[0..19].
int read_dvd_structure(PacketCommand& command, std::span<std::uint8_t> reply);
// VENDOR_F9h: mode and Book Type, with the extended-form marker for modes with bit 04h.
int vendor_f9(PacketCommand& command, std::uint8_t f9_mode, std::uint8_t book_type);
// VENDOR_FAh for one unit setting (FA_DVD_PLUS_RW or FA_DVD_PLUS_R), into reply[0..5].
int vendor_fa(PacketCommand& command, std::span<std::uint8_t> reply, std::uint8_t which);

}  // namespace discbrand
