// SPDX-License-Identifier: GPL-2.0-or-later
#include "build_paths.h"

namespace sysforge::testing {

// Each function returns a path fixed at compile time by its own macro, so all six macros must be
// defined when this is compiled.
std::string volinit_path() {
    return SYSFORGE_VOLINIT_PATH;
}
std::string discbrand_path() {
    return SYSFORGE_DISCBRAND_PATH;
}
std::string lineconf_path() {
    return SYSFORGE_LINECONF_PATH;
}
std::string emulator_library_path() {
    return SYSFORGE_EMULATOR_PATH;
}
std::string source_dir() {
    return SYSFORGE_SOURCE_DIR;
}

std::string catalogue_dir() {
    return SYSFORGE_CATALOGUE_DIR;
}

}  // namespace sysforge::testing
