// SPDX-License-Identifier: GPL-2.0-or-later
// Fitting the request to the loaded medium, the set command and the reports.
#include <cstdio>

#include "discbrand.h"

namespace discbrand {

namespace {

bool is_media_mode(std::uint8_t f9_mode) {
    return f9_mode == MODE_MEDIA || f9_mode == MODE_MEDIA_EXT;
}

int report_failure(const char* what, const PacketCommand& command) {
    std::fprintf(stderr, "%s failed with SK=%xh/ASC=%02xh/ASCQ=%02xh\n", what, command.sense_key(),
                 command.asc(), command.ascq());
    return 1;
}

int report_medium(PacketCommand& command, std::span<std::uint8_t> reply) {
    command.clear();
    command.set_cdb_byte(0, 0xad);
    command.set_cdb_byte(9, 20);
    command.end_cdb(11);
    if (command.transport(CGC_DATA_READ, reply.data(), 20) != 0)
        return report_failure("READ DVD STRUCTURE", command);
    // Behind the 4-byte header, the first byte of the physical format information.
    std::uint8_t field = reply[4];
    std::printf("Current media Book Type Field is %02xh: ", field);
    if (const char* name = book_field_name(field))
        std::printf("DVD%s specification [revision %d]\n", name, field & 0x0f);
    else
        std::printf("unrecognized value\n");
    return 0;
}

bool query_unit(PacketCommand& command, std::span<std::uint8_t> reply, std::uint8_t which) {
    command.clear();
    command.set_cdb_byte(0, 0xfa);
    command.set_cdb_byte(1, which);
    command.set_cdb_byte(8, 6);
    command.end_cdb(9);
    return command.transport(CGC_DATA_READ, reply.data(), 6) == 0;
}

int report_unit(PacketCommand& command, std::span<std::uint8_t> reply, std::uint8_t f9_mode) {
    int reported = 0;
    if (f9_mode != MODE_UNIT_PLUS_R && query_unit(command, reply, 0x00)) {
        std::printf("The unit will format DVD+RW media as DVD%s\n",
                    unit_setting_is_own(reply) ? "+RW" : "-ROM");
        ++reported;
    }
    if (f9_mode != MODE_UNIT_PLUS_RW && query_unit(command, reply, 0x10)) {
        std::printf("The unit will brand DVD+R media as DVD%s\n",
                    unit_setting_is_own(reply) ? "+R" : "-ROM");
        ++reported;
    }
    if (reported > 0)
        return 0;
    std::printf(
        "Unable to determine unit settings. Default settings vary from\n"
        "firmware to firmware. Set explicitely to be certain.\n");
    return 1;
}

}  // namespace

MediumFit fit_to_medium(std::uint16_t current_profile, std::uint8_t f9_mode,
                        std::uint8_t book_type) {
    bool changes_medium = is_media_mode(f9_mode) && book_type != BOOK_INQUIRE;
    if (current_profile == PROFILE_DVD_PLUS_RW)
        return {nullptr, BOOK_DVD_PLUS_RW};
    if (current_profile == PROFILE_DVD_PLUS_R) {
        if (changes_medium)
            return {"Can't manipulate Book Type Field on DVD+R media, use -unit+r option\n",
                    BOOK_DVD_PLUS_R};
        return {nullptr, BOOK_DVD_PLUS_R};
    }
    if (changes_medium)
        return {"No DVD+RW media mounted\n", BOOK_DVD_PLUS_RW};
    return {nullptr, BOOK_DVD_PLUS_RW};
}

bool book_type_allowed(std::uint8_t f9_mode, std::uint8_t book_type, std::uint8_t media_book_type) {
    if (book_type == BOOK_DVD_ROM)
        return true;
    switch (f9_mode) {
        case MODE_MEDIA:
        case MODE_MEDIA_EXT:
            return book_type == media_book_type && book_type != BOOK_DVD_PLUS_R;
        case MODE_UNIT_PLUS_RW:
            return book_type == BOOK_DVD_PLUS_RW;
        case MODE_UNIT_PLUS_R:
            return book_type == BOOK_DVD_PLUS_R;
        case MODE_UNIT:
            return book_type == BOOK_DVD_PLUS_RW ||
                   (book_type == BOOK_DVD_PLUS_R && media_book_type == BOOK_DVD_PLUS_R);
        default:
            return false;
    }
}

const char* book_field_name(std::uint8_t field) {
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
    return reply.size() > 4 && (reply[4] >> 4) != 0;
}

int set_and_report(PacketCommand& command, std::span<std::uint8_t> reply, const Request& request,
                   std::uint16_t current_profile) {
    if (reply.size() < 20)
        return 1;
    const std::uint8_t f9_mode = request.f9_mode;
    MediumFit fit = fit_to_medium(current_profile, f9_mode, request.book_type);
    if (fit.refusal != nullptr) {
        std::fputs(fit.refusal, stderr);
        return 1;
    }
    if (request.book_type != BOOK_INQUIRE) {
        if (!book_type_allowed(f9_mode, request.book_type, fit.media_book_type)) {
            std::fputs("Illegal Book Type for this media\n", stderr);
            return 1;
        }
        command.clear();
        command.set_cdb_byte(0, 0xf9);
        command.set_cdb_byte(1, f9_mode);
        command.set_cdb_byte(2, request.book_type);
        command.set_cdb_byte(3, (f9_mode & 0x04) ? 0xff : 0x00);
        command.end_cdb(9);
        if (command.transport(CGC_DATA_NONE, nullptr, 0) != 0) {
            std::fprintf(stderr, "VENDOR_F9h[%02xh] failed with SK=%xh/ASC=%02xh/ASCQ=%02xh\n",
                         f9_mode, command.sense_key(), command.asc(), command.ascq());
            return 1;
        }
        if (f9_mode == MODE_UNIT) {
            std::printf("The unit was instructed to format DVD%s compliant media\n",
                        request.book_name);
            return 0;
        }
    }
    if (is_media_mode(f9_mode))
        return report_medium(command, reply);
    return report_unit(command, reply, f9_mode);
}

}  // namespace discbrand
