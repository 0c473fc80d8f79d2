// SPDX-License-Identifier: GPL-2.0-or-later
// The argument table and what follows from a request: NUL-separated
// arguments in, a request that must stay consistent out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "discbrand.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> words(1, "discbrand");
    // The input fills words after the program name, so even an empty input passes one empty
    // argument.
    words.emplace_back();
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            words.emplace_back();
        else
            words.back() += static_cast<char>(data[i]);
    }
    // Pointers are taken only once words has stopped growing, since growth can move the strings.
    std::vector<const char*> argv;
    for (const auto& w : words)
        argv.push_back(w.c_str());
    // The null ends argv as it does for main and is not counted in argc.
    argv.push_back(nullptr);
    auto request = discbrand::parse_request(static_cast<int>(words.size()), argv.data());
    // Checked before completeness, so an incomplete request must have a book name too.
    if (request.book_name == nullptr)
        std::abort();
    if (!discbrand::request_complete(request))
        return 0;
    for (bool plus_r : {false, true}) {
        // A fresh copy for each round, because rewrite_mode can change it through the pointer.
        std::uint8_t mode = request.f9_mode;
        if (!discbrand::rewrite_mode(request.book_type, plus_r, &mode))
            continue;
        for (int profile : {0x0000, 0x001a, 0x001b, 0x0010}) {
            auto fit = discbrand::fit_to_medium(static_cast<std::uint16_t>(profile), mode,
                                                request.book_type);
            // Results are discarded: these calls are made only to expose crashes.
            if (fit.fit == discbrand::Fit::FITS)
                (void)discbrand::book_type_allowed(mode, request.book_type, fit.media_book_type);
        }
    }
    return 0;
}
