// SPDX-License-Identifier: GPL-2.0-or-later
// Standard input, output or error closed by the caller: lineconf must still
// do exactly what it does with them open, and never send its own text down
// the line it configures.
#include <gtest/gtest.h>

#include "emulated_port.h"

namespace lineconf_tests {
namespace {

TEST(StandardStreams, AClosedOneChangesNothingButWhatCanBeShown) {
    // Enough reports to fill standard output's buffer while a port is open.
    std::vector<std::string> many = {"-g", "-a"};
    many.insert(many.end(), 40, "DEV");
    const std::vector<std::vector<std::string>> roads = {
        many,
        {"-v", "DEV", "irq", "5", "sak"},
        {"-v", "-W", "DEV"},
        {"DEV", "bogus"},
    };
    for (const auto& road : roads) {
        for (int closed : {0, 1, 2}) {
            SCOPED_TRACE(testing::PrintToString(road) + " with " + std::to_string(closed) +
                         " closed");
            EmulatedPort normal, port;
            auto args = [&road](const EmulatedPort& p) {
                std::vector<std::string> out;
                for (const auto& a : road)
                    out.push_back(a == "DEV" ? p.path() : a);
                return out;
            };
            st::ProcessResult want = normal.run(args(normal));
            st::ProcessOptions options;
            options.closed_fds = {closed};
            st::ProcessResult got = port.run(args(port), options);
            EXPECT_TRUE(got.exited) << st::describe(got);
            EXPECT_EQ(got.status, want.status);
            EXPECT_EQ(got.out, closed == 1 ? "" : want.out);
            EXPECT_EQ(got.err, closed == 2 ? "" : want.err);
            EXPECT_EQ(port.state(), normal.state());
            EXPECT_EQ(port.log_lines(), normal.log_lines());
            EXPECT_EQ(st::read_file(port.data_path()), "");
        }
    }
}

}  // namespace
}  // namespace lineconf_tests
