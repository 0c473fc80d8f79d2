// SPDX-License-Identifier: GPL-2.0-or-later
// The end of a test run whose own equipment failed (no pipe, no temporary
// directory): a loud abort, never a result that could pass for the program's.
#pragma once

#include <string>

namespace sysforge::testing {

[[noreturn]] void abort_test_support(const std::string& what);

}  // namespace sysforge::testing
