// SPDX-License-Identifier: GPL-2.0-or-later
#include "target.h"

#include <fstream>
#include <sstream>

namespace sysforge::testing {

// Works out what a cross-built test run needs to know of its target. The first word of
// SYSFORGE_TARGET_EMULATOR, without its directory, names the emulator; that name is then looked up
// under binfmt_misc, while the byte order comes from the compiler's own macros.
std::string user_mode_emulator() {
    std::istringstream words(SYSFORGE_TARGET_EMULATOR);
    std::string program;
    words >> program;
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so a bare or empty name comes
    // back whole.
    return program.substr(program.rfind('/') + 1);
}

std::string nested_start_skip_reason() {
    const std::string emulator = user_mode_emulator();
    if (emulator.empty())
        return "";
    std::ifstream entry("/proc/sys/fs/binfmt_misc/" + emulator);
    std::string state;
    // An entry that cannot be opened fails getline, so it counts the same as one that is disabled.
    if (std::getline(entry, state) && state == "enabled")
        return "";
    return "a program built for the target that starts another (" + emulator +
           " has no binfmt_misc entry here) cannot run under user-mode emulation";
}

std::vector<std::string> localedef_options() {
    if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__)
        return {"--big-endian"};
    return {"--little-endian"};
}

}  // namespace sysforge::testing
