// SPDX-License-Identifier: GPL-2.0-or-later
// Linked into the test programs whose tests need volinit to take a target:
// where a loop device of another job cannot say what backs it and volinit
// therefore refuses every target, they are skipped with that reason rather
// than failed for something that is not theirs.
#include <gtest/gtest.h>

#include "devices.h"

namespace {

class AnsweringLoops : public ::testing::Environment {
  public:
    void SetUp() override {
        if (std::string why = sysforge::testing::volinit_refusal_for_other_jobs(); !why.empty())
            GTEST_SKIP() << why;
    }
};

[[maybe_unused]] ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new AnsweringLoops);

}  // namespace
