// SPDX-License-Identifier: GPL-2.0-or-later
// The block-device model's read faults for the scan: unreadable 512-byte
// sectors, slow and hanging reads, and the read log.
#include <gtest/gtest.h>

#include <chrono>

#include "emulation.h"
#include "files.h"
#include "process.h"

namespace st = sysforge::testing;

namespace {

// What one run leaves behind: its output, the emulator's log and the wall time around the whole
// process, start-up included. Lower time bounds are therefore firm, while upper ones need slack.
struct Probe {
    st::ProcessResult result;
    std::vector<std::string> log;
    double seconds = 0;
};

Probe probe(const std::map<std::string, std::string>& params,
            const std::vector<std::string>& args) {
    st::TempDir dir;
    st::make_image(dir.file("disk.img"), 64 * 1024);
    st::Emulation emu(dir.path());
    // The image entry goes in last, so it replaces any that a test passes.
    auto all = params;
    all["image"] = dir.file("disk.img");
    emu.add_device("/dev/sdu", "block", all);
    std::vector<std::string> ops{"open", "/dev/sdu", "rw"};
    ops.insert(ops.end(), args.begin(), args.end());
    auto start = std::chrono::steady_clock::now();
    Probe p;
    p.result = st::run(PROBE_PATH, ops, emu.env());
    p.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The log has to be copied here, as emu and dir are destroyed on return.
    p.log = emu.log_lines();
    return p;
}

TEST(BlockFaults, ABadSectorCutsAReadInTheMiddleOfABlock) {
    // Sector 7 is the second half of block 3.
    auto p = probe({{"bad_sectors", "7"}}, {"read", "16384", "seek", "3072", "read", "1024", "seek",
                                            "3584", "read", "512", "seek", "4096", "read", "1024"});
    EXPECT_EQ(p.result.out,
              "open ok\nread 3584\nseek 3072\nread 512\nseek 3584\nread Input/output error\n"
              "seek 4096\nread 1024\n");
}

TEST(BlockFaults, FailWholeTurnsABadSectorIntoAFailedRequest) {
    // The 3584 good bytes before the sector are withheld too.
    auto p = probe({{"bad_sectors", "7"}, {"bad_read", "fail"}}, {"read", "16384"});
    EXPECT_EQ(p.result.out, "open ok\nread Input/output error\n");
}

TEST(BlockFaults, LogsEveryReadWithItsResult) {
    // Block 2 starts at 2 * 1024 = 2048, which is where the first read is cut.
    auto p = probe({{"log_reads", "1"}, {"bad_blocks", "2"}},
                   {"read", "4096", "seek", "8192", "read", "2048"});
    std::vector<std::string> reads;
    for (const auto& line : p.log)
        if (line.find(" -> ") != std::string::npos)
            reads.push_back(line);
    EXPECT_EQ(reads, (std::vector<std::string>{
                         "read /dev/sdu offset=0 count=4096 -> 2048",
                         "read /dev/sdu offset=8192 count=2048 -> 2048",
                     }));
}

TEST(BlockFaults, SlowAndHangingReadsTakeTheirTime) {
    auto slow = probe({{"read_delay_ms", "300"}}, {"read", "1024", "read", "1024"});
    EXPECT_EQ(slow.result.out, "open ok\nread 1024\nread 1024\n");
    // The delay applies to each read: 2 * 300 ms.
    EXPECT_GE(slow.seconds, 0.6);
    // Only a read that reaches the hanging block waits.
    auto hang = probe({{"hang_blocks", "5"}, {"hang_seconds", "1"}},
                      {"read", "4096", "seek", "4096", "read", "2048"});
    EXPECT_EQ(hang.result.out, "open ok\nread 4096\nseek 4096\nread 2048\n");
    EXPECT_GE(hang.seconds, 1.0);
    // A second wait would take the run past 2 seconds.
    EXPECT_LT(hang.seconds, 1.9);
    int hung = 0;
    for (const auto& line : hang.log)
        hung += line == "read /dev/sdu offset=4096 hangs";
    EXPECT_EQ(hung, 1);
}

}  // namespace
