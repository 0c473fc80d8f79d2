// SPDX-License-Identifier: GPL-2.0-or-later
// What the units of discbrand share: the request read from the command line,
// the drive facts learnt from it, the pure decoding of the drive's replies and
// the decisions taken on them (kept apart from the transport so they can be
// tested on canned bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "packet_command.h"

namespace discbrand {

constexpr int STATUS_OK = 0;
constexpr int STATUS_FAILED = 1;

// DVD Book Type Field values: the kind of disc in the high four bits, its
// version number in the low four.
constexpr std::uint8_t BOOK_DVD_ROM = 0x01;
constexpr std::uint8_t BOOK_DVD_PLUS_RW = 0x92;
constexpr std::uint8_t BOOK_DVD_PLUS_R = 0xa1;
constexpr std::uint8_t BOOK_INQUIRE = 0xff;

// VENDOR_F9h mode codes. 02h marks the media modes, 04h the extended form.
constexpr std::uint8_t MODE_UNIT = 0x01;
constexpr std::uint8_t MODE_MEDIA = 0x02;
constexpr std::uint8_t MODE_MEDIA_EXT = 0x06;
constexpr std::uint8_t MODE_UNIT_PLUS_RW = 0x0c;
constexpr std::uint8_t MODE_UNIT_PLUS_R = 0x14;

constexpr std::uint16_t PROFILE_DVD_PLUS_RW = 0x001a;
constexpr std::uint16_t PROFILE_DVD_PLUS_R = 0x001b;

// The largest GET CONFIGURATION total length the program takes.
constexpr std::uint32_t MAX_PROFILE_LIST = 264;

// The reply buffer the short replies share: the longest is READ DVD STRUCTURE's.
constexpr std::size_t REPLY_SIZE = 20;

struct Request {
    std::uint8_t book_type = 0;
    const char* book_name = "";
    std::uint8_t f9_mode = 0;
    const char* device_path = nullptr;
};

// command_line.cpp
// Reads the arguments after the program name through the prefix table.
Request parse_request(int argc, const char* const* argv);
// A device, a Book Type (or -inq) and a mode (or -inq).
bool request_complete(const Request& request);
// --help, or --version and -V, as the only argument: no drive is asked.
// With other arguments they name the device, as any word that is no option.
enum class Question { NONE, HELP, VERSION };
Question question_asked(int argc, const char* const* argv);

// replies.cpp
struct ConfigHeader {
    std::uint32_t data_length;
    std::uint16_t current_profile;
};
ConfigHeader decode_config_header(std::span<const std::uint8_t, 8> header);
// Data length plus the four bytes of the length field; wide enough never to wrap.
inline std::uint64_t config_total_length(std::uint32_t data_length) {
    return std::uint64_t{data_length} + 4;
}
// Whether the Profile List feature in a GET CONFIGURATION reply names profile.
// Reads only inside both the bytes given and the list's Additional Length.
bool profile_list_names(std::span<const std::uint8_t> reply, std::uint16_t profile);
// The name after "DVD" for a Book Type Field, or null when it has none.
const char* book_field_name(std::uint8_t field);
// VENDOR_FAh reply: whether the drive gives such discs their own Book Type
// (otherwise it makes them DVD-ROM compatible).
bool unit_setting_is_own(std::span<const std::uint8_t> reply);

// fit.cpp
// The mode code in this drive's form, or false for -unit+r on a drive without DVD+R.
bool rewrite_mode(std::uint8_t book_type, bool lists_dvd_plus_r, std::uint8_t* f9_mode);

enum class Fit { FITS, DVD_PLUS_R_MEDIUM, NO_DVD_PLUS_RW_MEDIUM };
struct MediumFit {
    Fit fit;
    std::uint8_t media_book_type;
};
MediumFit fit_to_medium(std::uint16_t current_profile, std::uint8_t f9_mode,
                        std::uint8_t book_type);
bool book_type_allowed(std::uint8_t f9_mode, std::uint8_t book_type, std::uint8_t media_book_type);

// book_type.cpp
// Book Type setting and reporting; returns the exit status. reply holds REPLY_SIZE bytes.
int set_and_report(PacketCommand& command, std::span<std::uint8_t> reply, const Request& request,
                   std::uint16_t current_profile);

}  // namespace discbrand
