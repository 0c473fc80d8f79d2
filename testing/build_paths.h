// SPDX-License-Identifier: GPL-2.0-or-later
// Where the build put the programs under test and what they load.
#pragma once

#include <string>

namespace sysforge::testing {

std::string volinit_path();
std::string discbrand_path();
std::string lineconf_path();
std::string emulator_library_path();
std::string source_dir();
// The build's message catalogues, laid out as LANG/LC_MESSAGES/sysforge.mo.
std::string catalogue_dir();

}  // namespace sysforge::testing
