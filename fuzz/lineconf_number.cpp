// SPDX-License-Identifier: GPL-2.0-or-later
// parse_number against the sscanf conversions it stands for.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "lineconf.h"

namespace {

// The prefix picks the conversion: "0x1F" is read as hex 31, "017" as octal 15, "-5" as decimal.
// Text that does not convert leaves the initial 0.
std::int32_t by_sscanf(const char* text) {
    while (*text == ' ')
        ++text;
    unsigned value = 0;
    int signed_value = 0;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        std::sscanf(text + 2, "%x", &value);
        return static_cast<std::int32_t>(value);
    }
    // A lone "0" goes on to the decimal case, as nothing would be left to convert here.
    if (text[0] == '0' && text[1] != '\0') {
        std::sscanf(text + 1, "%o", &value);
        return static_cast<std::int32_t>(value);
    }
    std::sscanf(text, "%d", &signed_value);
    return signed_value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 64)
        return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    // Cut at the first NUL so that size() matches what parse_number sees.
    text = text.substr(0, text.find('\0'));
    std::int32_t got = lineconf::parse_number(text.c_str());
    // Within the range sscanf converts without overflow, the two must agree.
    bool short_digits = text.size() <= 9;
    // Nine characters hold at most 999999999, below the signed 32-bit limit. Longer texts are
    // still parsed, but only for crashes.
    if (short_digits && got != by_sscanf(text.c_str()))
        __builtin_trap();
    return 0;
}
