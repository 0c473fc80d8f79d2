// SPDX-License-Identifier: GPL-2.0-or-later
// What a request becomes on this drive and with this medium: the mode code in
// the drive's form, the fit to the loaded medium and the Book Type table.
#include "discbrand.h"

namespace discbrand {

// Decides what a request means for this drive and disc, from values alone and without sending a
// command. rewrite_mode comes first, since the other two expect the code in the drive's form;
// fit_to_medium then names the Book Type native to the medium, which book_type_allowed takes as
// its last argument. A unit inquiry keeps MODE_UNIT on a DVD+R drive, so that both settings are
// reported.
bool rewrite_mode(std::uint8_t book_type, bool lists_dvd_plus_r, std::uint8_t* f9_mode) {
    if (lists_dvd_plus_r) {
        if (*f9_mode == MODE_MEDIA)
            *f9_mode = MODE_MEDIA_EXT;
        else if (*f9_mode == MODE_UNIT && book_type != BOOK_INQUIRE)
            *f9_mode = MODE_UNIT_PLUS_RW;
        return true;
    }
    if (*f9_mode == MODE_UNIT_PLUS_R)
        return false;
    if (*f9_mode == MODE_UNIT_PLUS_RW)
        *f9_mode = MODE_UNIT;
    return true;
}

MediumFit fit_to_medium(std::uint16_t current_profile, std::uint8_t f9_mode,
                        std::uint8_t book_type) {
    bool media_mode = f9_mode == MODE_MEDIA || f9_mode == MODE_MEDIA_EXT;
    // Only a change to the loaded disc can fail to fit; unit modes and inquiries pass with
    // whatever profile is current.
    bool changes_medium = media_mode && book_type != BOOK_INQUIRE;
    if (current_profile == PROFILE_DVD_PLUS_RW)
        return {Fit::FITS, BOOK_DVD_PLUS_RW};
    if (current_profile == PROFILE_DVD_PLUS_R)
        return {changes_medium ? Fit::DVD_PLUS_R_MEDIUM : Fit::FITS, BOOK_DVD_PLUS_R};
    // Other profiles count as DVD+RW for the later check, so a unit mode can be set without such a
    // disc loaded.
    return {changes_medium ? Fit::NO_DVD_PLUS_RW_MEDIUM : Fit::FITS, BOOK_DVD_PLUS_RW};
}

bool book_type_allowed(std::uint8_t f9_mode, std::uint8_t book_type, std::uint8_t media_book_type) {
    if (book_type == BOOK_DVD_ROM)
        return true;
    switch (f9_mode) {
        case MODE_MEDIA:
        case MODE_MEDIA_EXT:
            // What remains is DVD+RW on a DVD+RW medium; DVD-ROM was already accepted above.
            return book_type == media_book_type && book_type != BOOK_DVD_PLUS_R;
        case MODE_UNIT_PLUS_RW:
            return book_type == BOOK_DVD_PLUS_RW;
        case MODE_UNIT_PLUS_R:
            return book_type == BOOK_DVD_PLUS_R;
        case MODE_UNIT:
            // DVD+R is accepted in this mode only while a DVD+R disc is loaded.
            return book_type == BOOK_DVD_PLUS_RW ||
                   (book_type == BOOK_DVD_PLUS_R && media_book_type == BOOK_DVD_PLUS_R);
        default:
            return false;
    }
}

}  // namespace discbrand
