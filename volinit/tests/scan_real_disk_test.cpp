// SPDX-License-Identifier: GPL-2.0-or-later
// The scan on a real block device with really unreadable blocks: a loop
// device over a file served by testing/eio_fuse, which answers EIO for reads
// of chosen blocks. What the kernel's block layer and page cache make of a
// partly failing 16 KiB read is what volinit sees here.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "fuse_disk.h"
#include "volinit_support.h"

namespace {

using namespace volinit_tests;

constexpr std::uint32_t BLOCKS = 4096;  // version 1: first data zone 47

// The kernel reads a block device through its page cache in 4 KiB pages and
// fails a page as a whole: every 1 KiB block of a page with an unreadable
// block in it cannot be read.
std::vector<std::uint32_t> pages_of(std::initializer_list<std::uint32_t> blocks) {
    std::vector<std::uint32_t> out;
    for (auto b : blocks)
        for (std::uint32_t z = b / 4 * 4; z < b / 4 * 4 + 4; ++z)
            if (out.empty() || out.back() < z)
                out.push_back(z);
    return out;
}

struct RealDisk {
    st::TempDir dir;
    std::string backing = dir.file("backing.img");
    std::unique_ptr<FuseDisk> fuse;
    std::unique_ptr<st::LoopDevice> loop;  // detached before the FUSE server stops

    // Empty when ready; otherwise why it cannot be had here.
    std::string set_up(const std::string& options, std::uint32_t blocks = BLOCKS) {
        st::make_pattern_image(backing, std::uint64_t{blocks} * 1024);
        std::string why;
        fuse = FuseDisk::start(dir, backing, options, &why);
        if (!fuse)
            return why;
        auto attached = st::LoopDevice::attach(fuse->file(), &why);
        if (!attached)
            return why;
        loop = std::make_unique<st::LoopDevice>(std::move(*attached));
        return "";
    }
};

TEST(RealReadErrors, MarksTheUnreadablePagesOfALoopDevice) {
    RealDisk disk;
    if (auto why = disk.set_up("bad=1000:2001-2002:3501"); !why.empty())
        GTEST_SKIP() << why;
    auto r = run_volinit({"-c", disk.loop->path()});
    SKIP_IF_REFUSED_FOR_ANOTHER_LOOP_DEVICE(r, disk.loop->path());
    ASSERT_TRUE(r.exited && r.status == 0) << st::describe(r);
    EXPECT_EQ(r.err, "");
    auto fs = checked_image(disk.backing);
    EXPECT_EQ(r.out, summary_of(fs) + "12 bad blocks\n");
    EXPECT_EQ(bad_zones_of(fs), pages_of({1000, 2001, 3501}));
}

// A page written just before, through a descriptor still open, sits in the
// page cache: a scan of the cache would find it readable.
TEST(RealReadErrors, CachedPagesDoNotHideAnUnreadableBlock) {
    RealDisk disk;
    if (auto why = disk.set_up("bad=2001"); !why.empty())
        GTEST_SKIP() << why;
    int fd = ::open(disk.loop->path().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<std::uint8_t> page(4096, 0x5a);
    ASSERT_EQ(::pwrite(fd, page.data(), page.size(), 2000 * 1024), 4096);
    auto r = run_volinit({"-c", disk.loop->path()});
    SKIP_IF_REFUSED_FOR_ANOTHER_LOOP_DEVICE(r, disk.loop->path());
    ::close(fd);
    ASSERT_TRUE(r.exited && r.status == 0) << st::describe(r);
    auto fs = checked_image(disk.backing);
    EXPECT_EQ(r.out, summary_of(fs) + "4 bad blocks\n");
    EXPECT_EQ(bad_zones_of(fs), pages_of({2001}));
}

TEST(RealReadErrors, AnUnreadableInodeTableRefusesTheDevice) {
    RealDisk disk;
    if (auto why = disk.set_up("bad=30"); !why.empty())
        GTEST_SKIP() << why;
    const auto before = st::read_bytes(disk.backing);
    auto r = run_volinit({"-c", disk.loop->path()});
    SKIP_IF_REFUSED_FOR_ANOTHER_LOOP_DEVICE(r, disk.loop->path());
    ASSERT_TRUE(r.exited) << st::describe(r);
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.err, "volinit: bad blocks before data-area: cannot make fs\n");
    EXPECT_TRUE(st::read_bytes(disk.backing) == before) << "the device changed";
}

// A read that touches block 12000 waits 11 s in the kernel for the FUSE
// server (the scan's own read, or the read of the pages it asked for ahead,
// which its read then waits for): the reports at 5 s and 10 s come while it
// waits, both at the position where the scan stands. The pages ahead are
// asked for up to 8 MiB before the scan, so it stands past 0 by then.
TEST(RealReadErrors, ProgressGoesOnWhileAReadHangs) {
    RealDisk disk;
    if (auto why = disk.set_up("hang=12000,hang_seconds=11", 16384); !why.empty())
        GTEST_SKIP() << why;
    auto r = run_volinit({"-c", disk.loop->path()});
    SKIP_IF_REFUSED_FOR_ANOTHER_LOOP_DEVICE(r, disk.loop->path());
    ASSERT_TRUE(r.exited && r.status == 0) << st::describe(r);
    auto fs = checked_image(disk.backing);
    const std::string progress = after_summary(r.out, fs);
    const unsigned position = first_report(progress);
    const std::string one = std::to_string(position) + " ...";
    EXPECT_EQ(progress, one + one);
    EXPECT_GT(position, 0u);
    EXPECT_LE(position, 12000u);
    EXPECT_EQ(position % 16, 0u);
    EXPECT_EQ(bad_zones_of(fs), std::vector<std::uint32_t>{});
}

}  // namespace
