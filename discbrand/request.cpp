// SPDX-License-Identifier: GPL-2.0-or-later
// The request from the command line and what the probe learns from the drive.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "discbrand.h"

namespace discbrand {

namespace {

enum class Effect { BOOK, INQUIRE, MODE };

// book_name is null except in the BOOK rows. parse_request uses value for BOOK and MODE; its
// INQUIRE branch sets two constants instead.
struct ArgumentRow {
    const char* prefix;
    Effect effect;
    std::uint8_t value;
    const char* book_name;
};

// Tried in this order; the first prefix an argument begins with applies. The
// order is what tells "-dvd+rw" from "-dvd+r" and "-unit+r" from "-un".
constexpr ArgumentRow argument_table[] = {
    {"-dvd-ro", Effect::BOOK, BOOK_DVD_ROM, "-ROM"},
    {"-dvd+rw", Effect::BOOK, BOOK_DVD_PLUS_RW, "+RW"},
    {"-dvd+r", Effect::BOOK, BOOK_DVD_PLUS_R, "+R"},
    {"-inq", Effect::INQUIRE, BOOK_INQUIRE, nullptr},
    {"-unit+rw", Effect::MODE, MODE_UNIT_PLUS_RW, nullptr},
    {"-unit+r", Effect::MODE, MODE_UNIT_PLUS_R, nullptr},
    {"-un", Effect::MODE, MODE_UNIT, nullptr},
    {"-me", Effect::MODE, MODE_MEDIA, nullptr},
};

}  // namespace

// Skips argv[0]. Each argument overwrites what an earlier one set, so "-dvd-rom -dvd+r" ends with
// BOOK_DVD_PLUS_R. The request keeps pointers into argv, which must outlive it.
Request parse_request(int argc, const char* const* argv) {
    Request request;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg == nullptr)
            break;
        const ArgumentRow* match = nullptr;
        for (const auto& row : argument_table) {
            if (std::strncmp(arg, row.prefix, std::strlen(row.prefix)) == 0) {
                match = &row;
                break;
            }
        }
        // An unmatched argument becomes the device path even when it begins with a dash: "-dvd-r"
        // is one letter short of "-dvd-ro" and lands here.
        if (match == nullptr) {
            request.device_path = arg;
            continue;
        }
        switch (match->effect) {
            case Effect::BOOK:
                request.book_type = match->value;
                request.book_name = match->book_name;
                break;
            // The mode is set as well, so "-unit -inq" asks about the medium while "-inq -unit"
            // asks about the unit. book_name keeps what an earlier argument gave it.
            case Effect::INQUIRE:
                request.book_type = BOOK_INQUIRE;
                request.f9_mode = MODE_MEDIA;
                break;
            case Effect::MODE:
                request.f9_mode = match->value;
                break;
        }
    }
    return request;
}

// Zero means "not given" for both codes, so no table row may carry a zero value.
bool request_complete(const Request& request) {
    return request.device_path != nullptr && request.book_type != 0 && request.f9_mode != 0;
}

void print_usage(const char* invocation) {
    std::fprintf(stderr,
                 "Usage: %s [-dvd-rom-spec|-dvd+rw-spec|-dvd+r-spec|-inq] \\\n"
                 "       [-media|-unit|-unit+rw|-unit+r] /dev/cdrom\n",
                 invocation != nullptr ? invocation : "discbrand");
}

ConfigHeader decode_config_header(std::span<const std::uint8_t, 8> header) {
    ConfigHeader h{};
    h.data_length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                    (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    h.current_profile = static_cast<std::uint16_t>((header[6] << 8) | header[7]);
    return h;
}

bool profile_list_names(std::span<const std::uint8_t> reply, std::uint16_t profile) {
    // Below 12 bytes there is no descriptor header, so no list to look at.
    if (reply.size() < 12)
        return false;
    std::size_t end = std::min<std::size_t>(reply.size(), 12 + std::size_t{reply[11]});
    for (std::size_t at = 12; at + 2 <= end; at += 4) {
        if (((reply[at] << 8) | reply[at + 1]) == profile)
            return true;
    }
    return false;
}

// Adapts the requested mode to the drive, in place. With DVD+R listed, an inquiry keeps MODE_UNIT,
// which stands for both unit settings, while a set request narrows it to the DVD+RW setting.
bool rewrite_mode(std::uint8_t book_type, bool lists_dvd_plus_r, std::uint8_t* f9_mode) {
    if (lists_dvd_plus_r) {
        if (*f9_mode == MODE_MEDIA)
            *f9_mode = MODE_MEDIA_EXT;
        else if (*f9_mode == MODE_UNIT && book_type != BOOK_INQUIRE)
            *f9_mode = MODE_UNIT_PLUS_RW;
        return true;
    }
    // The refusal leaves *f9_mode as it was; false means the drive has no DVD+R setting to
    // address.
    if (*f9_mode == MODE_UNIT_PLUS_R)
        return false;
    if (*f9_mode == MODE_UNIT_PLUS_RW)
        *f9_mode = MODE_UNIT;
    return true;
}

}  // namespace discbrand
