// lineconf's number parser on any text: no crash and no undefined behaviour
// in any base, and the blanks in front of a number never change it.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "lineconf.h"

using namespace lineconf;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, text.find('\0'));
    std::int32_t value = parse_number(text.c_str());
    check(parse_number((" " + text).c_str()) == value);
    check(parse_number(("   " + text).c_str()) == value);
    // The hexadecimal prefix is taken in either case.
    if (text.size() >= 2 && text[0] == '0' && text[1] == 'x') {
        std::string upper = text;
        upper[1] = 'X';
        check(parse_number(upper.c_str()) == value);
    }
    return 0;
}
