// SPDX-License-Identifier: GPL-2.0-or-later
#include "target.h"

#include <sstream>

namespace sysforge::testing {

std::string user_mode_emulator() {
    std::istringstream words(SYSFORGE_TARGET_EMULATOR);
    std::string program;
    words >> program;
    return program.substr(program.rfind('/') + 1);
}

std::vector<std::string> localedef_options() {
    if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__)
        return {"--big-endian"};
    return {"--little-endian"};
}

}  // namespace sysforge::testing
