// SPDX-License-Identifier: GPL-2.0-or-later
#include "abort.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sysforge::testing {

// Reports the message for the current errno, so call it before anything else can change errno
// after the failure.
void abort_test_support(const std::string& what) {
    std::fprintf(stderr, "test support: %s: %s\n", what.c_str(), std::strerror(errno));
    std::abort();
}

}  // namespace sysforge::testing
