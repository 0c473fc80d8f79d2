// discbrand's argument table on any command line, then the mode rewrite and
// the fit to the medium for every kind of drive and disc. No crash, and the
// request only ever holds the codes the table knows.
//
// Input: the arguments after the program name, separated by NUL bytes.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "discbrand.h"
#include "fuzz_support.h"

using namespace discbrand;

namespace {

constexpr std::size_t MAX_ARGS = 16;
const char* const prefixes[] = {"-dvd-ro",  "-dvd+rw", "-dvd+r", "-inq",
                                "-unit+rw", "-unit+r", "-un",    "-me"};

bool names_an_option(const char* arg) {
    for (const char* p : prefixes)
        if (std::strncmp(arg, p, std::strlen(p)) == 0)
            return true;
    return false;
}

bool one_of(std::uint8_t v, std::initializer_list<std::uint8_t> set) {
    for (auto s : set)
        if (v == s)
            return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> words = split_words(data, size, MAX_ARGS);
    words.insert(words.begin(), "discbrand");
    std::vector<const char*> argv;
    for (const auto& w : words)
        argv.push_back(w.c_str());
    argv.push_back(nullptr);

    Request request = parse_request(static_cast<int>(words.size()), argv.data());
    check(one_of(request.book_type,
                 {0, BOOK_DVD_ROM, BOOK_DVD_PLUS_RW, BOOK_DVD_PLUS_R, BOOK_INQUIRE}));
    check(one_of(request.f9_mode, {0, MODE_UNIT, MODE_MEDIA, MODE_UNIT_PLUS_RW, MODE_UNIT_PLUS_R}));
    check(request.book_type != BOOK_INQUIRE || request.f9_mode != 0);
    // The device is the last argument that names no option.
    const char* device = nullptr;
    for (std::size_t i = 1; i < words.size(); ++i)
        if (!names_an_option(argv[i]))
            device = argv[i];
    check(request.device_path == device);
    if (!request_complete(request))
        return 0;

    for (bool plus_r : {false, true}) {
        std::uint8_t mode = request.f9_mode;
        if (!rewrite_mode(request.book_type, plus_r, &mode)) {
            check(!plus_r && request.f9_mode == MODE_UNIT_PLUS_R);
            continue;
        }
        check(one_of(
            mode, plus_r ? std::initializer_list<std::uint8_t>{MODE_UNIT, MODE_MEDIA_EXT,
                                                               MODE_UNIT_PLUS_RW, MODE_UNIT_PLUS_R}
                         : std::initializer_list<std::uint8_t>{MODE_UNIT, MODE_MEDIA}));
        for (std::uint16_t profile :
             {PROFILE_DVD_PLUS_RW, PROFILE_DVD_PLUS_R, std::uint16_t{0}, std::uint16_t{0x0010}}) {
            MediumFit fit = fit_to_medium(profile, mode, request.book_type);
            check(fit.media_book_type == BOOK_DVD_PLUS_RW ||
                  fit.media_book_type == BOOK_DVD_PLUS_R);
            if (fit.refusal == nullptr && request.book_type != BOOK_INQUIRE) {
                // DVD-ROM compatibility is always allowed; DVD+R never on a medium.
                bool allowed = book_type_allowed(mode, request.book_type, fit.media_book_type);
                if (request.book_type == BOOK_DVD_ROM)
                    check(allowed);
                if ((mode == MODE_MEDIA || mode == MODE_MEDIA_EXT) &&
                    request.book_type == BOOK_DVD_PLUS_R)
                    check(!allowed);
            }
        }
    }
    return 0;
}
