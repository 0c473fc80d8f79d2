// SPDX-License-Identifier: GPL-2.0-or-later
// The set command and the reports of what is now in force.
#include "commands.h"
#include "discbrand.h"
#include "messages.h"

namespace discbrand {

namespace {

// Carries out a request whose mode code is already in the drive's form. set_and_report checks the
// request against the medium, sends the set command unless this is an inquiry, and then asks the
// drive what holds: the disc's own structure for the media modes, the unit settings for the
// others. The queries share one reply buffer that each command clears, so a reply has to be used
// up before the next command goes out.
int report_medium(PacketCommand& command, std::span<std::uint8_t> reply) {
    if (read_dvd_structure(command, reply) != 0)
        return fail_command(READ_DVD_STRUCTURE_NAME, command);
    if (auto got = short_reply(command, DVD_STRUCTURE_NEEDED))
        return fail_short_reply(READ_DVD_STRUCTURE_NAME, *got, DVD_STRUCTURE_NEEDED);
    // Behind the 4-byte header, the first byte of the physical format information.
    report_medium_field(reply[4]);
    return STATUS_OK;
}

// The mode picks the queries: MODE_UNIT_PLUS_RW sends only the DVD+RW one, MODE_UNIT_PLUS_R only
// the DVD+R one, and MODE_UNIT both. One answer is enough for success.
int report_unit(PacketCommand& command, std::span<std::uint8_t> reply, std::uint8_t f9_mode) {
    int reported = 0;
    // A query that fails is passed over; one that answers too little ends the run.
    if (f9_mode != MODE_UNIT_PLUS_R && vendor_fa(command, reply, FA_DVD_PLUS_RW) == 0) {
        if (auto got = short_reply(command, UNIT_SETTING_NEEDED))
            return fail_short_reply(VENDOR_FAH_DVD_PLUS_RW_NAME, *got, UNIT_SETTING_NEEDED);
        report_unit_dvd_plus_rw(unit_setting_is_own(reply));
        ++reported;
    }
    if (f9_mode != MODE_UNIT_PLUS_RW && vendor_fa(command, reply, FA_DVD_PLUS_R) == 0) {
        if (auto got = short_reply(command, UNIT_SETTING_NEEDED))
            return fail_short_reply(VENDOR_FAH_DVD_PLUS_R_NAME, *got, UNIT_SETTING_NEEDED);
        report_unit_dvd_plus_r(unit_setting_is_own(reply));
        ++reported;
    }
    return reported > 0 ? STATUS_OK : fail_unit_settings_unknown();
}

}  // namespace

int set_and_report(PacketCommand& command, std::span<std::uint8_t> reply, const Request& request,
                   std::uint16_t current_profile) {
    // The commands transfer fixed lengths of up to 20 bytes into this buffer without looking at
    // its size.
    if (reply.size() < REPLY_SIZE)
        return STATUS_FAILED;
    const std::uint8_t f9_mode = request.f9_mode;
    MediumFit fit = fit_to_medium(current_profile, f9_mode, request.book_type);
    if (fit.fit != Fit::FITS)
        return fail_medium(fit.fit);
    if (request.book_type != BOOK_INQUIRE) {
        // Has to come before vendor_f9, which passes on whatever pair of mode and Book Type it is
        // given.
        if (!book_type_allowed(f9_mode, request.book_type, fit.media_book_type))
            return fail_illegal_book_type();
        if (vendor_f9(command, f9_mode, request.book_type) != 0)
            return fail_vendor_f9(f9_mode, command);
        // A set in plain unit mode is confirmed from the request, without a query. An inquiry in
        // this mode skips the block and reaches report_unit.
        if (f9_mode == MODE_UNIT) {
            report_instructed(request.book_name);
            return STATUS_OK;
        }
    }
    if (f9_mode == MODE_MEDIA || f9_mode == MODE_MEDIA_EXT)
        return report_medium(command, reply);
    return report_unit(command, reply, f9_mode);
}

}  // namespace discbrand
