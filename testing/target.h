// SPDX-License-Identifier: GPL-2.0-or-later
// What the tests must know of the processor they were built for, when that is
// not the build machine's (a cross build run under qemu-user).
#pragma once

#include <string>
#include <vector>

namespace sysforge::testing {

// The user-mode emulator the tests run under (for example "qemu-s390x"), or
// empty in a native build.
std::string user_mode_emulator();

// Why a program of the target's cannot start another of them here, or empty:
// under qemu-user the kernel starts one only through a binfmt_misc entry.
std::string nested_start_skip_reason();

// localedef writes the build machine's byte order; a locale for the programs
// under test needs theirs.
std::vector<std::string> localedef_options();

}  // namespace sysforge::testing
