// SPDX-License-Identifier: GPL-2.0-or-later
// The request from the command line.
#include <cstring>

#include "discbrand.h"

namespace discbrand {

namespace {

// Turns argv into a Request and judges whether it is enough to act on. parse_request looks each
// argument up in a prefix table whose rows say which fields to set; a word that no row matches
// becomes the device path. question_asked works on the raw arguments and has to come first,
// because the parser would take "--help" for a device. request_complete then checks that no
// required field kept its zero or null default.
enum class Effect { BOOK, INQUIRE, MODE };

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

Request parse_request(int argc, const char* const* argv) {
    Request request;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg == nullptr)
            break;
        const ArgumentRow* match = nullptr;
        for (const auto& row : argument_table) {
            // Only the prefix's length is compared, so "-dvd+rw-spec" matches "-dvd+rw", while
            // "-unit" misses both "-unit+" rows and lands on "-un".
            if (std::strncmp(arg, row.prefix, std::strlen(row.prefix)) == 0) {
                match = &row;
                break;
            }
        }
        if (match == nullptr) {
            // The last such word wins, and an unknown option lands here too.
            request.device_path = arg;
            continue;
        }
        switch (match->effect) {
            case Effect::BOOK:
                request.book_type = match->value;
                request.book_name = match->book_name;
                break;
            case Effect::INQUIRE:
                // Both fields are set, so -inq needs no target. Order matters: "-inq -unit" ends
                // with MODE_UNIT, "-unit -inq" with MODE_MEDIA.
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

Question question_asked(int argc, const char* const* argv) {
    if (argc != 2 || argv[1] == nullptr)
        return Question::NONE;
    if (std::strcmp(argv[1], "--help") == 0)
        return Question::HELP;
    if (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)
        return Question::VERSION;
    return Question::NONE;
}

bool request_complete(const Request& request) {
    return request.device_path != nullptr && request.book_type != 0 && request.f9_mode != 0;
}

}  // namespace discbrand
