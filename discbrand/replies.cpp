// SPDX-License-Identifier: GPL-2.0-or-later
// Decoding the drive's replies, over byte spans of whatever length arrived.
#include <algorithm>

#include "discbrand.h"

namespace discbrand {

namespace {

// Reads the high byte first and does no bounds check: the caller must already know that at + 1
// lies inside the span.
std::uint16_t get_be16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

std::uint32_t get_be32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return (std::uint32_t{get_be16(bytes, at)} << 16) | get_be16(bytes, at + 2);
}

}  // namespace

ConfigHeader decode_config_header(std::span<const std::uint8_t, 8> header) {
    return {get_be32(header, 0), get_be16(header, 6)};
}

bool profile_list_names(std::span<const std::uint8_t> reply, std::uint16_t profile) {
    // Below 12 bytes there is no descriptor header, so no list to look at.
    if (reply.size() < 12)
        return false;
    std::size_t end = std::min<std::size_t>(reply.size(), 12 + std::size_t{reply[11]});
    // Descriptors are four bytes apart but just the two number bytes are read, so at + 2 <= end
    // still counts a last descriptor that was cut after its number.
    for (std::size_t at = 12; at + 2 <= end; at += 4) {
        if (get_be16(reply, at) == profile)
            return true;
    }
    return false;
}

const char* book_field_name(std::uint8_t field) {
    // The low four bits are the revision and play no part in the choice: 92h gives 9, hence "+RW".
    switch (field >> 4) {
        case 0x0:
            return "-ROM";
        case 0x1:
            return "-RAM";
        case 0x2:
            return "-R";
        case 0x3:
            return "-RW";
        case 0x9:
            return "+RW";
        case 0xa:
            return "+R";
        default:
            return nullptr;
    }
}

bool unit_setting_is_own(std::span<const std::uint8_t> reply) {
    // The size test comes first, so a reply of four bytes or fewer answers false without a read
    // past its end.
    return reply.size() > 4 && (reply[4] >> 4) != 0;
}

}  // namespace discbrand
