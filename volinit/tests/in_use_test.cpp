// SPDX-License-Identifier: GPL-2.0-or-later
// A real ext2 filesystem, mounted, reached through every road a target can
// take to it: a partition of the image's loop device, a second loop device on
// the same image, loop devices stacked on the target, a hard link after the
// first name is gone, a name with a newline, a mount in another mount
// namespace, and a mount that happens while volinit waits for its list. Each
// time volinit refuses, and the mounted filesystem is checked intact by
// e2fsck after it is unmounted.
#include <fcntl.h>
#include <linux/blkpg.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "volinit_support.h"

namespace {

using namespace volinit_tests;

constexpr std::uint64_t MiB = 1024 * 1024;
const std::string KEEP = "data that must survive\n";

std::string in_use(const std::string& target, const std::string& detail = "") {
    return "volinit: " + target +
           " is apparently in use by the system; will not make a filesystem here!\n" +
           (detail.empty() ? "" : "volinit: " + target + " " + detail + "\n");
}

std::string mounted(const std::string& target) {
    return "volinit: " + target + " is mounted; will not make a filesystem here!\n";
}

void make_ext2(const std::string& where) {
    auto mk = st::run("/sbin/mke2fs", {"-q", "-F", "-t", "ext2", "-b", "1024", where});
    ASSERT_EQ(mk.status, 0) << st::describe(mk);
}

void expect_intact(const std::string& holder) {
    auto check = st::run("/sbin/e2fsck", {"-fn", holder});
    EXPECT_EQ(check.status, 0) << "the mounted filesystem was damaged: " << st::describe(check);
}

// What every case holds; destroyed in reverse order, mounts before loops.
struct Rig {
    st::TempDir dir;
    std::vector<std::unique_ptr<st::LoopDevice>> loops;
    std::unique_ptr<st::Mount> mount;
    std::string why;

    // The loop device, or empty with why filled.
    std::string attach(const std::string& backing) {
        auto loop = st::LoopDevice::attach(backing, &why);
        if (!loop)
            return "";
        loops.push_back(std::make_unique<st::LoopDevice>(std::move(*loop)));
        return loops.back()->path();
    }

    bool mount_on(const std::string& device) {
        auto m = st::Mount::make(device, "ext2", &why);
        if (!m)
            return false;
        mount = std::make_unique<st::Mount>(std::move(*m));
        st::write_file(mount->target() + "/keep", KEEP);
        return true;
    }

    void unmount() {
        if (mount) {
            EXPECT_EQ(st::read_file(mount->target() + "/keep"), KEEP);
        }
        mount.reset();
    }
};

st::ProcessResult run_without_table(const Rig& rig, const std::vector<std::string>& args) {
    st::Emulation none(rig.dir.path());
    none.add_line("mtab none");
    return run_volinit(args, none.env());
}

#define SKIP_UNLESS_ROOT()                                          \
    do {                                                            \
        if (std::string why = st::root_skip_reason(); !why.empty()) \
            GTEST_SKIP() << why;                                    \
    } while (false)

// 1. The image's loop device has a partition, and the partition is mounted.
// Partitions are made with BLKPG: this kernel may have no partition parsers.
TEST(InUseRefusal, AnImageWhoseLoopDeviceHasAMountedPartition) {
    SKIP_UNLESS_ROOT();
    Rig rig;
    const std::string img = rig.dir.file("disk.img");
    st::make_image(img, 16 * MiB);
    const std::string loop = rig.attach(img);
    if (loop.empty())
        GTEST_SKIP() << rig.why;
    {
        int fd = ::open(loop.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        loop_info64 info{};
        ASSERT_EQ(::ioctl(fd, LOOP_GET_STATUS64, &info), 0);
        info.lo_flags |= LO_FLAGS_PARTSCAN;
        ASSERT_EQ(::ioctl(fd, LOOP_SET_STATUS64, &info), 0) << std::strerror(errno);
        blkpg_partition part{};
        part.start = static_cast<long long>(MiB);
        part.length = static_cast<long long>(8 * MiB);
        part.pno = 1;
        blkpg_ioctl_arg arg{};
        arg.op = BLKPG_ADD_PARTITION;
        arg.datalen = sizeof part;
        arg.data = &part;
        int r = ::ioctl(fd, BLKPG, &arg);
        int error = errno;
        ::close(fd);
        if (r != 0)
            GTEST_SKIP() << "BLKPG: " << std::strerror(error);
    }
    const std::string partition = loop + "p1";
    for (int i = 0; i < 50 && ::access(partition.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    make_ext2(partition);
    if (HasFatalFailure())
        return;
    if (!rig.mount_on(partition))
        GTEST_SKIP() << rig.why;

    auto r = run_volinit({img, "1440"});
    EXPECT_EQ(r.status, 8) << st::describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, in_use(img, "backs " + loop + ", which is in use"));
    rig.unmount();
    expect_intact(partition);
}

// 2. A second loop device on an image that is mounted through the first: a
// block device of its own, which the kernel would open exclusively.
TEST(InUseRefusal, ASecondLoopDeviceOnAMountedImage) {
    SKIP_UNLESS_ROOT();
    Rig rig;
    const std::string img = rig.dir.file("ext2.img");
    st::make_image(img, 8 * MiB);
    make_ext2(img);
    const std::string first = rig.attach(img);
    const std::string second = first.empty() ? "" : rig.attach(img);
    if (second.empty() || !rig.mount_on(first))
        GTEST_SKIP() << rig.why;

    for (bool table : {true, false}) {
        SCOPED_TRACE(table ? "with the mount table" : "without it");
        auto r = table ? run_volinit({second, "1440"}) : run_without_table(rig, {second, "1440"});
        EXPECT_EQ(r.status, 8) << st::describe(r);
        EXPECT_EQ(r.err,
                  in_use(second, "shares its backing store with " + first + ", which is in use"));
    }
    rig.unmount();
    expect_intact(img);
}

// 3. Loop devices stacked on the target, the top one mounted: the target and
// every device under the mounted one are refused, at any depth.
TEST(InUseRefusal, LoopDevicesStackedOnTheTarget) {
    SKIP_UNLESS_ROOT();
    Rig rig;
    const std::string img = rig.dir.file("ext2.img");
    st::make_image(img, 8 * MiB);
    make_ext2(img);
    const std::string bottom = rig.attach(img);
    const std::string middle = bottom.empty() ? "" : rig.attach(bottom);
    const std::string top = middle.empty() ? "" : rig.attach(middle);
    if (top.empty() || !rig.mount_on(top))
        GTEST_SKIP() << rig.why;

    for (const std::string& target : {img, bottom, middle}) {
        SCOPED_TRACE(target);
        auto r = run_volinit({target, "1440"});
        EXPECT_EQ(r.status, 8) << st::describe(r);
        EXPECT_EQ(r.err, in_use(target, "backs " + top + ", which is in use"));
    }
    rig.unmount();
    expect_intact(img);
}

// 4 and 5. Names the kernel's text cannot show: a hard link left after the
// name the loop device was set up with is gone (the text then ends in
// " (deleted)"), and a name with a newline in it (the text is cut there).
TEST(InUseRefusal, AnImageByANameTheKernelCannotShow) {
    SKIP_UNLESS_ROOT();
    // The "is mounted" answers come from the mount table.
    if (auto why = st::mount_table_skip_reason(); !why.empty())
        GTEST_SKIP() << why;
    struct Case {
        const char* what;
        const char* attached_as;  // the name the loop device is set up with
        const char* target;
        bool remove_first;
    };
    const Case cases[] = {
        {"a hard link, the first name removed", "first.img", "link.img", true},
        {"a newline in the name", "line\none.img", "line\none.img", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        const std::string attached_as = rig.dir.file(c.attached_as);
        const std::string target = rig.dir.file(c.target);
        st::make_image(attached_as, 8 * MiB);
        make_ext2(attached_as);
        const std::string loop = rig.attach(attached_as);
        if (loop.empty() || !rig.mount_on(loop))
            GTEST_SKIP() << rig.why;
        if (c.remove_first) {
            ASSERT_EQ(::link(attached_as.c_str(), target.c_str()), 0);
            ASSERT_EQ(::unlink(attached_as.c_str()), 0);
        }
        auto r = run_volinit({target, "1440"});
        EXPECT_EQ(r.status, 8) << st::describe(r);
        EXPECT_EQ(r.err, mounted(target));
        r = run_without_table(rig, {target, "1440"});
        EXPECT_EQ(r.status, 8) << st::describe(r);
        EXPECT_EQ(r.err, in_use(target, "backs " + loop + ", which is in use"));
        rig.unmount();
        expect_intact(target);
    }
}

// A child in a mount namespace of its own that mounts the device there and
// holds it until it is destroyed.
class OtherNamespaceMount {
  public:
    OtherNamespaceMount(const std::string& device, const std::string& where, std::string* why) {
        int ready[2], done[2];
        if (::pipe(ready) != 0 || ::pipe(done) != 0) {
            *why = "pipe";
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(done[1]);
            char answer = 'n';
            if (::unshare(CLONE_NEWNS) == 0 &&
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                ::mount(device.c_str(), where.c_str(), "ext2", 0, nullptr) == 0) {
                st::write_file(where + "/keep", KEEP);
                answer = 'y';
            }
            (void)!::write(ready[1], &answer, 1);
            char c;
            (void)!::read(done[0], &c, 1);  // until the parent closes its end
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(done[0]);
        done_ = done[1];
        char answer = 'n';
        if (::read(ready[0], &answer, 1) != 1 || answer != 'y')
            *why = "no mount in another mount namespace could be made";
        else
            ok_ = true;
        ::close(ready[0]);
    }
    ~OtherNamespaceMount() {
        if (done_ >= 0)
            ::close(done_);
        if (pid_ > 0)
            ::waitpid(pid_, nullptr, 0);
    }
    bool ok() const { return ok_; }

  private:
    pid_t pid_ = -1;
    int done_ = -1;
    bool ok_ = false;
};

// 6. Mounted only in another mount namespace: this one's table does not show it.
TEST(InUseRefusal, AnImageMountedOnlyInAnotherNamespace) {
    SKIP_UNLESS_ROOT();
    Rig rig;
    const std::string img = rig.dir.file("ext2.img");
    st::make_image(img, 8 * MiB);
    make_ext2(img);
    const std::string loop = rig.attach(img);
    if (loop.empty())
        GTEST_SKIP() << rig.why;
    const std::string where = rig.dir.file("mnt");
    ::mkdir(where.c_str(), 0700);
    {
        std::string why;
        OtherNamespaceMount other(loop, where, &why);
        if (!other.ok())
            GTEST_SKIP() << why;
        auto r = run_volinit({img, "1440"});
        EXPECT_EQ(r.status, 8) << st::describe(r);
        EXPECT_EQ(r.err, in_use(img, "backs " + loop + ", which is in use"));
        r = run_volinit({loop, "1440"});
        EXPECT_EQ(r.status, 8) << st::describe(r);
        EXPECT_EQ(r.err, in_use(loop));
    }
    expect_intact(img);
}

// 7. The image is mounted while volinit waits for its list (a FIFO): the
// check is made again before the first write.
TEST(InUseRefusal, AnImageMountedWhileTheListIsRead) {
    SKIP_UNLESS_ROOT();
    // The "is mounted" answers come from the mount table.
    if (auto why = st::mount_table_skip_reason(); !why.empty())
        GTEST_SKIP() << why;
    Rig rig;
    const std::string img = rig.dir.file("ext2.img");
    st::make_image(img, 8 * MiB);
    make_ext2(img);
    const std::string fifo = rig.dir.file("list");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    st::ProcessResult r;
    std::atomic<bool> finished{false};
    std::thread volinit([&] {
        r = run_volinit({"-l", fifo, img, "1440"});
        finished = true;
    });
    // A writer can open the FIFO without waiting only once volinit has it open
    // for reading: it is then past its first check. A loaded machine may take
    // a while to get there; a volinit that ended first is a failure below.
    int writer = -1;
    for (int i = 0; i < 6000 && writer < 0 && !finished; ++i) {
        writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string loop = rig.attach(img);
    bool mounted_now = !loop.empty() && rig.mount_on(loop);
    if (writer >= 0)
        ::close(writer);  // the list is empty; volinit reads to its end
    volinit.join();
    ASSERT_GE(writer, 0) << "volinit never opened its list: " << st::describe(r);
    if (!mounted_now)
        GTEST_SKIP() << rig.why;
    EXPECT_EQ(r.status, 8) << st::describe(r);
    EXPECT_EQ(r.err, mounted(img));
    rig.unmount();
    expect_intact(img);
}

// A target nobody uses is still taken, loop devices and all: the checks do
// not refuse what is free.
TEST(InUseRefusal, FreeTargetsAreTaken) {
    SKIP_UNLESS_ROOT();
    Rig rig;
    const std::string img = rig.dir.file("disk.img");
    st::make_image(img, 2 * MiB);
    const std::string other = rig.dir.file("other.img");
    st::make_image(other, 8 * MiB);
    make_ext2(other);
    const std::string busy = rig.attach(other);
    const std::string loop = busy.empty() ? "" : rig.attach(img);
    const std::string stacked = loop.empty() ? "" : rig.attach(loop);
    if (stacked.empty() || !rig.mount_on(busy))
        GTEST_SKIP() << rig.why;
    // Each run after the first finds the filesystem the one before made.
    bool earlier = false;
    for (const std::string& target : {img, loop, stacked}) {
        SCOPED_TRACE(target);
        auto r = run_volinit({target, "1440"});
        SKIP_IF_REFUSED_FOR_ANOTHER_LOOP_DEVICE(r, busy, loop, stacked);
        EXPECT_EQ(r.status, 0) << st::describe(r);
        EXPECT_EQ(r.err, earlier
                             ? "volinit: replaced the earlier minix filesystem on " + target + "\n"
                             : "");
        expect_consistent(st::read_minix_image(img));
        earlier = true;
    }
    rig.unmount();
    expect_intact(other);
}

// The mount table through the emulation layer, so a file can appear mounted
// under any name without root.
TEST(MountCheck, RefusesAFileTheTableNamesByAnyPath) {
    st::TempDir dir;
    std::string img = dir.file("fs.img");
    std::string other = dir.file("other.img");
    ASSERT_EQ(::symlink(img.c_str(), dir.file("link").c_str()), 0);
    st::make_pattern_image(img, 100 * 1024);
    ASSERT_EQ(::link(img.c_str(), dir.file("hard.img").c_str()), 0);
    st::make_image(other, 100 * 1024);
    st::write_file(dir.file("mtab"), "proc /proc proc rw 0 0\n" + img + " /mnt ext2 rw 0 0\n");
    st::Emulation emu(dir.path());
    emu.add_line("mtab " + dir.file("mtab"));
    auto before = st::read_bytes(img);

    struct Case {
        std::string target, cwd;
    };
    const Case refused[] = {
        {img, ""},
        {dir.file("link"), ""},
        {"fs.img", dir.path()},
        {"./link", dir.path()},
        {dir.file("hard.img"), ""},
    };
    for (const auto& c : refused) {
        auto r = run_volinit({c.target}, emu.env(), c.cwd);
        EXPECT_EQ(r.status, 8) << c.target;
        EXPECT_EQ(r.out, "") << c.target;
        EXPECT_EQ(r.err,
                  "volinit: " + c.target + " is mounted; will not make a filesystem here!\n");
    }
    EXPECT_EQ(st::read_bytes(img), before);

    auto r = run_volinit({other}, emu.env());
    EXPECT_EQ(r.status, 0) << st::describe(r);
    expect_consistent(st::read_minix_image(other));
}

TEST(MountCheck, NoTableNoCheck) {
    st::TempDir dir;
    std::string img = dir.file("fs.img");
    st::make_image(img, 1440 * 1024);
    st::Emulation emu(dir.path());
    emu.add_line("mtab none");
    auto r = run_volinit({img}, emu.env());
    EXPECT_EQ(r.status, 0) << st::describe(r);
    EXPECT_EQ(r.out, summary(480, 1440, 19, false));
    EXPECT_NE(emu.log().find("setmntent /etc/mtab -> none"), std::string::npos) << emu.log();
    expect_consistent(st::read_minix_image(img));
}

// A real ext2 filesystem, mounted from a loop device, reached by every name.
TEST(MountCheck, RefusesAMountedDeviceByAnyName) {
    if (auto why = st::root_skip_reason(); !why.empty())
        GTEST_SKIP() << why;
    // The "is mounted" answers come from the mount table.
    if (auto why = st::mount_table_skip_reason(); !why.empty())
        GTEST_SKIP() << why;
    st::TempDir dir;
    std::string img = dir.file("ext2.img");
    st::make_image(img, 8 * MiB);
    auto mk = st::run("/sbin/mke2fs", {"-q", "-F", "-t", "ext2", "-b", "1024", img});
    ASSERT_EQ(mk.status, 0) << st::describe(mk);
    std::string why;
    auto loop = st::LoopDevice::attach(img, &why);
    if (!loop)
        GTEST_SKIP() << why;
    auto mount = st::Mount::make(loop->path(), "ext2", &why);
    if (!mount)
        GTEST_SKIP() << why;
    st::write_file(mount->target() + "/keep", "data that must survive\n");

    ASSERT_EQ(::symlink(loop->path().c_str(), dir.file("link").c_str()), 0);
    struct stat st {};
    ASSERT_EQ(::stat(loop->path().c_str(), &st), 0);
    bool second_node = ::mknod(dir.file("node").c_str(), S_IFBLK | 0600, st.st_rdev) == 0;
    std::string relative = loop->path().substr(std::string("/dev/").size());

    struct Case {
        std::string target, cwd;
        bool without_table;  // /etc/mtab hidden: only the exclusive open can tell
    };
    std::vector<Case> cases = {
        {loop->path(), "", false},
        {dir.file("link"), "", false},
        {relative, "/dev", false},
        {"../dev/" + relative, "/tmp", false},
        {img, "", false},
        {loop->path(), "", true},
        {dir.file("link"), "", true},
    };
    if (second_node)
        cases.push_back({dir.file("node"), "", false});
    st::Emulation no_table(dir.path());
    no_table.add_line("mtab none");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + (c.without_table ? " without the table" : ""));
        auto r = run_volinit(
            {c.target, "1440"},
            c.without_table ? no_table.env() : std::map<std::string, std::string>{}, c.cwd);
        EXPECT_EQ(r.status, 8) << st::describe(r);
        EXPECT_EQ(r.out, "");
        // Without the table only the kernel's refusal of the exclusive open can tell.
        EXPECT_EQ(r.err,
                  "volinit: " + c.target +
                      (c.without_table ? " is apparently in use by the system" : " is mounted") +
                      "; will not make a filesystem here!\n");
    }
    EXPECT_EQ(st::read_file(mount->target() + "/keep"), "data that must survive\n");
    if (!second_node)
        GTEST_SKIP() << "a second device node could not be made; the other names were refused";
}

}  // namespace
