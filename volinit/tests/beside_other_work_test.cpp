// SPDX-License-Identifier: GPL-2.0-or-later
// volinit beside other work: a second run on the same image, a filesystem
// with no room left, active swap files, loop devices that cannot answer, a
// chroot without /etc/mtab, and targets that are neither disks nor images.
// Each holder is a real one where the kernel has it.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <regex>
#include <thread>

#include "fuse_disk.h"
#include "volinit_support.h"

namespace {

using namespace volinit_tests;

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;

#define SKIP_UNLESS_ROOT()                                          \
    do {                                                            \
        if (std::string why = st::root_skip_reason(); !why.empty()) \
            GTEST_SKIP() << why;                                    \
    } while (false)

std::string in_use_line(const std::string& target) {
    return "volinit: " + target +
           " is apparently in use by the system; will not make a filesystem here!\n";
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A run waiting for its bad-block list on a FIFO: past its first checks,
// holding the image, until release().
class WaitingRun {
  public:
    WaitingRun(const st::TempDir& dir, const std::string& image) : fifo_(dir.file("list")) {
        ::mkfifo(fifo_.c_str(), 0600);
        thread_ = std::thread([this, image] {
            result_ = run_volinit({"-l", fifo_, image, "1440"});
            finished_ = true;
        });
        // The FIFO opens for writing without waiting once volinit reads it.
        for (int i = 0; i < 6000 && writer_ < 0 && !finished_; ++i) {
            writer_ = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer_ < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~WaitingRun() { release(); }
    bool waiting() const { return writer_ >= 0; }
    // The list is empty: the run reads to its end and goes on.
    const st::ProcessResult& release() {
        if (writer_ >= 0)
            ::close(writer_);
        writer_ = -1;
        if (thread_.joinable())
            thread_.join();
        return result_;
    }

  private:
    std::string fifo_;
    std::thread thread_;
    std::atomic<bool> finished_{false};
    int writer_ = -1;
    st::ProcessResult result_;
};

// Two runs on one image file: the second is refused at once, writes nothing,
// and the first builds its filesystem.
TEST(ImageLock, ASecondRunOnTheSameImageIsRefusedAtOnce) {
    st::TempDir dir;
    const std::string image = dir.file("d.img");
    st::make_pattern_image(image, 1440 * KiB);
    ASSERT_EQ(::link(image.c_str(), dir.file("other name.img").c_str()), 0);
    const auto before = st::read_bytes(image);
    WaitingRun first(dir, image);
    ASSERT_TRUE(first.waiting()) << "the first run never opened its list";
    for (const std::string& target : {image, dir.file("other name.img")}) {
        SCOPED_TRACE(target);
        const auto start = std::chrono::steady_clock::now();
        auto second = run_volinit({"-v", target});
        EXPECT_LT(seconds_since(start), 5.0) << "the second run waited for the first";
        EXPECT_EQ(second.status, 8) << st::describe(second);
        EXPECT_EQ(second.out, "");
        EXPECT_EQ(second.err, in_use_line(target) + "volinit: another process holds the lock on " +
                                  target + "\n");
        EXPECT_TRUE(st::read_bytes(image) == before) << "the refused run wrote";
    }
    const auto& r = first.release();
    EXPECT_EQ(r.status, 0) << st::describe(r);
    expect_consistent(st::read_minix_image(image));
}

// Neither a disk nor an image: judged before anything is opened, with and
// without a block count.
TEST(TargetKind, WhatIsNeitherADiskNorAnImageIsRefusedBeforeItIsOpened) {
    st::TempDir dir;
    const std::string socket_path = dir.file("sock");
    const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A pidfd, reached through /proc as another process sees it.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
    std::vector<std::string> targets = {socket_path, dir.path(), "/dev/null"};
    if (pidfd >= 0)
        targets.push_back("/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(pidfd));
    for (const std::string& target : targets) {
        for (bool count : {false, true}) {
            SCOPED_TRACE(target + (count ? " with a count" : " without a count"));
            auto r = count ? run_volinit({target, "100"}) : run_volinit({target});
            EXPECT_EQ(r.status, 8) << st::describe(r);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "volinit: " + target + " is not a block device or an image file\n");
        }
    }
    ::close(sock);
    if (pidfd >= 0)
        ::close(pidfd);
    else
        GTEST_SKIP() << "no pidfd_open here; the other kinds were refused";
}

// A small ext4 filesystem on a loop device, mounted; taken down on destruction.
struct SmallFilesystem {
    st::TempDir dir;
    std::unique_ptr<st::LoopDevice> loop;
    std::unique_ptr<st::Mount> mount;
    std::string why;

    bool make(std::uint64_t bytes) {
        const std::string image = dir.file("small.img");
        st::make_image(image, bytes);
        auto mk = st::run("/sbin/mke2fs", {"-q", "-F", "-t", "ext4", "-b", "1024", "-N", "16", "-m",
                                           "0", "-O", "^has_journal", image});
        if (mk.status != 0) {
            why = "mke2fs: " + st::describe(mk);
            return false;
        }
        auto l = st::LoopDevice::attach(image, &why);
        if (!l)
            return false;
        loop = std::make_unique<st::LoopDevice>(std::move(*l));
        auto m = st::Mount::make(loop->path(), "ext4", &why);
        if (!m)
            return false;
        mount = std::make_unique<st::Mount>(std::move(*m));
        return true;
    }
    std::string file(const std::string& name) const { return mount->target() + "/" + name; }
    // Takes every free block.
    void fill() const {
        const int fd = ::open(file("filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        std::vector<char> block(1024, 'x');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::fsync(fd);
        ::close(fd);
    }
    ~SmallFilesystem() {
        mount.reset();
        loop.reset();
    }
};

// A full filesystem: the run fails before its first write, with the system's
// reason, and the image is as it was found, bytes and size. With room made,
// the same run builds the filesystem.
TEST(SpaceReservation, AFullFilesystemLeavesTheImageAsFound) {
    SKIP_UNLESS_ROOT();
    SmallFilesystem fs;
    if (!fs.make(1 * MiB))
        GTEST_SKIP() << fs.why;
    const std::string image = fs.file("f.img");
    st::write_file(image, "12345678");
    fs.fill();
    for (const char* layout : {"-1", "-v", "-3"}) {
        SCOPED_TRACE(layout);
        std::vector<std::string> args = {image, "1440"};
        if (std::string(layout) != "-1")
            args.insert(args.begin(), layout);
        auto r = run_volinit(args);
        EXPECT_EQ(r.status, 8) << st::describe(r);
        EXPECT_EQ(r.err, "volinit: unable to reserve the space of the filesystem on " + image +
                             ": No space left on device\n");
        EXPECT_EQ(st::read_file(image), "12345678");
    }
    ASSERT_EQ(::unlink(fs.file("filler").c_str()), 0);
    auto r = run_volinit({image, "200"});
    EXPECT_EQ(r.status, 0) << st::describe(r);
    expect_consistent(st::read_minix_image(image));
}

// The FUSE server over a fresh image of its own of that size.
std::unique_ptr<FuseDisk> served(const st::TempDir& dir, std::uint64_t bytes,
                                 const std::string& options, std::string* why) {
    st::make_image(dir.file("backing.img"), bytes);
    return FuseDisk::start(dir, dir.file("backing.img"), options, why);
}

// A filesystem that cannot reserve (this FUSE server has no fallocate) is
// written as before, without a word.
TEST(SpaceReservation, AFilesystemThatCannotReserveIsWrittenAsBefore) {
    st::TempDir dir;
    std::string why;
    auto disk = served(dir, 1440 * KiB, "", &why);
    if (!disk)
        GTEST_SKIP() << why;
    auto r = run_volinit({disk->file()});
    EXPECT_EQ(r.status, 0) << st::describe(r);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, summary(480, 1440, 19, false));
    expect_consistent(st::read_minix_image(dir.file("backing.img")));
}

// An active swap file of 2 MiB; swapped off on destruction.
struct SwapFile {
    std::string path;
    bool active = false;
    std::string why;
    explicit SwapFile(const std::string& p) : path(p) {
        st::make_pattern_image(path, 2 * MiB);  // swap takes no file with holes
        ::chmod(path.c_str(), 0600);
        auto mk = st::run("/sbin/mkswap", {"-q", path});
        if (mk.status != 0) {
            why = "mkswap: " + st::describe(mk);
            return;
        }
    }
    bool on() {
        auto r = st::run("/sbin/swapon", {path});
        active = r.status == 0;
        if (!active)
            why = "swapon: " + st::describe(r);
        return active;
    }
    ~SwapFile() {
        if (active)
            st::run("/sbin/swapoff", {path});
    }
};

// An active swap file by another name (a hard link with a blank in it), and
// a loop device over it: refused before the summary, saying why.
TEST(SwapFiles, AreInUseByAnyNameAndBehindALoopDevice) {
    SKIP_UNLESS_ROOT();
    st::TempDir dir;
    SwapFile swap(dir.file("swap.img"));
    if (!swap.on())
        GTEST_SKIP() << swap.why;
    const std::string link = dir.file("a link.img");
    ASSERT_EQ(::link(swap.path.c_str(), link.c_str()), 0);
    const auto before = st::read_bytes(swap.path);
    auto r = run_volinit({link, "1440"});
    EXPECT_EQ(r.status, 8) << st::describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, in_use_line(link) + "volinit: " + link + " is in use as swap\n");

    std::string why;
    auto loop = st::LoopDevice::attach(swap.path, &why);
    if (!loop)
        GTEST_SKIP() << why;
    r = run_volinit({loop->path(), "1440"});
    EXPECT_EQ(r.status, 8) << st::describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, in_use_line(loop->path()) + "volinit: " + loop->path() + " is backed by " +
                         swap.path + ", which is in use\n");
    EXPECT_TRUE(st::read_bytes(swap.path) == before);
}

// Swap turned on while the run waits for its list: the check before the
// first write refuses it.
TEST(SwapFiles, AreFoundAgainBeforeTheFirstWrite) {
    SKIP_UNLESS_ROOT();
    st::TempDir dir;
    SwapFile swap(dir.file("swap.img"));
    if (!swap.why.empty())
        GTEST_SKIP() << swap.why;
    const auto before = st::read_bytes(swap.path);
    WaitingRun run(dir, swap.path);
    ASSERT_TRUE(run.waiting()) << "volinit never opened its list";
    const bool on = swap.on();
    const auto& r = run.release();
    if (!on)
        GTEST_SKIP() << swap.why;
    EXPECT_EQ(r.status, 8) << st::describe(r);
    EXPECT_EQ(r.err, in_use_line(swap.path) + "volinit: " + swap.path + " is in use as swap\n");
    EXPECT_TRUE(st::read_bytes(swap.path) == before);
}

// An ext2 filesystem of 8 MiB in a new image file; "" or what mke2fs said.
std::string make_ext2(const std::string& image) {
    st::make_image(image, 8 * MiB);
    auto mk = st::run("/sbin/mke2fs", {"-q", "-F", "-t", "ext2", "-b", "1024", image});
    return mk.status == 0 ? "" : st::describe(mk);
}

// What the image-file road rests on, on the real kernel: while a loop device
// holds a file, read-write or read-only, mounted or not, no write lease can
// be had on it; once detached, one can. The verdicts follow: refused while
// mounted, taken while not.
TEST(LoopDevices, HoldTheirBackingFileAgainstAWriteLease) {
    SKIP_UNLESS_ROOT();
    for (bool read_only : {false, true}) {
        for (bool mounted : {false, true}) {
            SCOPED_TRACE(std::string(read_only ? "read-only" : "read-write") +
                         (mounted ? ", mounted" : ", not mounted"));
            st::TempDir dir;
            const std::string image = dir.file("ext2.img");
            ASSERT_EQ(make_ext2(image), "");
            std::string why;
            auto attached = st::LoopDevice::attach(image, &why, read_only);
            if (!attached)
                GTEST_SKIP() << why;
            auto loop = std::make_unique<st::LoopDevice>(std::move(*attached));
            std::unique_ptr<st::Mount> mount;
            if (mounted) {
                auto m = st::Mount::make(loop->path(), "ext2", &why, read_only ? "ro" : "");
                if (!m)
                    GTEST_SKIP() << why;
                mount = std::make_unique<st::Mount>(std::move(*m));
            }
            const int fd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            EXPECT_NE(::fcntl(fd, F_SETLEASE, F_WRLCK), 0) << "a lease beside a loop device";
            auto r = run_volinit({image, "1440"});
            SKIP_IF_REFUSED_FOR_ANOTHER_LOOP_DEVICE(r, loop->path());
            if (mounted) {
                EXPECT_EQ(r.status, 8) << st::describe(r);
                EXPECT_EQ(r.err,
                          "volinit: " + image + " is mounted; will not make a filesystem here!\n");
            } else {
                EXPECT_EQ(r.status, 0) << st::describe(r);
            }
            mount.reset();
            loop.reset();
            EXPECT_EQ(::fcntl(fd, F_SETLEASE, F_WRLCK), 0) << std::strerror(errno);
            ::fcntl(fd, F_SETLEASE, F_UNLCK);
            ::close(fd);
        }
    }
}

// A loop device over a FUSE file whose server is stopped (every question
// waits) and then killed (every question fails). The run never hangs; an
// image file nothing else holds is proven out of its reach and taken; a
// block device, or an image held open elsewhere, is refused, naming the loop
// device, its backing file and what to do.
TEST(LoopDevices, OneThatCannotAnswerNeitherHangsNorDecidesByGuesswork) {
    SKIP_UNLESS_ROOT();
    st::TempDir dir;
    std::string why;
    auto disk = served(dir, 4 * MiB, "attr_timeout=0", &why);
    if (!disk)
        GTEST_SKIP() << why;
    auto dead = st::LoopDevice::attach(disk->file(), &why);
    if (!dead)
        GTEST_SKIP() << why;
    const std::string other_image = dir.file("other.img");
    st::make_image(other_image, 2 * MiB);
    auto other = st::LoopDevice::attach(other_image, &why);
    if (!other)
        GTEST_SKIP() << why;
    const std::string image = dir.file("free.img");
    const std::string held = dir.file("held.img");
    st::make_image(image, 1440 * KiB);
    st::make_image(held, 1440 * KiB);
    const int holder = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);

    const std::string advice = "volinit: " + dead->path() + " is backed by " + disk->file() +
                               "; if it is no longer needed, detach it (losetup -d " +
                               dead->path() + ")\n";
    // Another loop device that cannot answer may be named first; the verdict
    // is the same.
    auto expect_refused = [&](const st::ProcessResult& r, const std::string& target,
                              const std::string& reason) {
        EXPECT_EQ(r.status, 8) << st::describe(r);
        EXPECT_EQ(r.out, "");
        if (r.err.find(dead->path() + " ") == std::string::npos)
            return;
        EXPECT_EQ(r.err, "volinit: cannot tell whether " + target + " is in use (" + dead->path() +
                             reason + "); will not make a filesystem here!\n" + advice);
    };
    for (bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "the server killed" : "the server stopped");
        ::kill(disk->pid(), killed ? SIGKILL : SIGSTOP);
        if (killed)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::string reason =
            killed ? ": Transport endpoint is not connected" : " did not answer within 2 seconds";
        auto start = std::chrono::steady_clock::now();
        auto r = run_volinit({image});
        EXPECT_LT(seconds_since(start), 5.0);
        EXPECT_EQ(r.status, 0) << st::describe(r);
        expect_consistent(st::read_minix_image(image));

        for (const std::string& target : {other->path(), held}) {
            SCOPED_TRACE(target);
            start = std::chrono::steady_clock::now();
            r = run_volinit({target, "1000"});
            EXPECT_LT(seconds_since(start), 20.0) << "a question without a deadline";
            expect_refused(r, target, reason);
        }
        if (!killed)
            ::kill(disk->pid(), SIGCONT);
    }
    ::close(holder);
}

// volinit copied where an ordinary user can run it, and run as that user.
st::ProcessResult run_as_nobody(const st::TempDir& dir, const std::vector<std::string>& args) {
    const std::string program = dir.file("volinit");
    if (::access(program.c_str(), X_OK) != 0) {
        st::write_file(program, st::read_file(st::volinit_path()));
        ::chmod(program.c_str(), 0755);
    }
    st::ProcessOptions o;
    o.program = program;
    o.argv = {"volinit"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.uid = 65534;
    o.gid = 65534;
    o.cwd = dir.path();
    return st::run_process(o);
}

// Root holds a loop device over a file in a folder an ordinary user cannot
// look into. On an image of his own (the write lease proves that no loop
// device holds it) the user's run goes on; on one he may write but does not
// own, nothing can be proven: the refusal names the backing file that could
// not be looked at, and says what can be done.
TEST(LoopDevices, AnOrdinaryUserIsRefusedOnlyWhereNothingCanBeProven) {
    SKIP_UNLESS_ROOT();
    st::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string hidden = dir.file("hidden");
    ASSERT_EQ(::mkdir(hidden.c_str(), 0700), 0);
    const std::string secret = hidden + "/secret.img";
    st::make_image(secret, 2 * MiB);
    std::string why;
    auto loop = st::LoopDevice::attach(secret, &why);
    if (!loop)
        GTEST_SKIP() << why;
    const std::string own = dir.file("own.img");
    const std::string shared = dir.file("shared.img");
    for (const std::string& image : {own, shared}) {
        st::make_image(image, 1440 * KiB);
        ASSERT_EQ(::chmod(image.c_str(), 0666), 0);
    }
    ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);

    auto r = run_as_nobody(dir, {own});
    EXPECT_EQ(r.status, 0) << st::describe(r);
    expect_consistent(st::read_minix_image(own));

    const auto before = st::read_bytes(shared);
    r = run_as_nobody(dir, {shared});
    EXPECT_EQ(r.status, 8) << st::describe(r);
    EXPECT_TRUE(st::read_bytes(shared) == before);
    // Another loop device the user cannot ask may be named first, with the
    // reason its backing file could not be looked at.
    const std::regex refusal(
        "volinit: cannot tell whether " + shared +
        " is in use \\(.*: .*\\); will not make a filesystem here!\n"
        "volinit: an ordinary user cannot ask /dev/loop[0-9]+ what backs it; root can, or the "
        "loop device can be detached\n");
    EXPECT_TRUE(std::regex_match(r.err, refusal)) << r.err;
    if (r.err.find(secret) != std::string::npos) {
        EXPECT_EQ(r.err, "volinit: cannot tell whether " + shared + " is in use (" + secret +
                             ": Permission denied); will not make a filesystem here!\n"
                             "volinit: an ordinary user cannot ask " +
                             loop->path() +
                             " what backs it; root can, or the loop device can be detached\n");
    }
}

// Where /etc/mtab is missing (a chroot), the kernel's list of this process's
// mounts is read instead: the mount check still runs and keeps its message.
// With no table at all, the kernel's answers still refuse.
TEST(MountTable, AMissingMtabIsReadFromTheKernelsList) {
    SKIP_UNLESS_ROOT();
    st::TempDir dir;
    const std::string image = dir.file("ext2.img");
    ASSERT_EQ(make_ext2(image), "");
    std::string why;
    auto loop = st::LoopDevice::attach(image, &why);
    if (!loop)
        GTEST_SKIP() << why;
    auto mount = st::Mount::make(loop->path(), "ext2", &why);
    if (!mount)
        GTEST_SKIP() << why;
    struct Case {
        const char* mtab;
        std::string err;
    };
    const Case cases[] = {
        {"missing", "volinit: " + image + " is mounted; will not make a filesystem here!\n"},
        {"none", in_use_line(image) + "volinit: " + image + " backs " + loop->path() +
                     ", which is in use\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mtab);
        st::Emulation emu(dir.path());
        emu.add_line(std::string("mtab ") + c.mtab);
        auto r = run_volinit({image, "1440"}, emu.env());
        EXPECT_EQ(r.status, 8) << st::describe(r);
        EXPECT_EQ(r.err, c.err);
    }
    mount.reset();
    auto check = st::run("/sbin/e2fsck", {"-fn", image});
    EXPECT_EQ(check.status, 0) << "the mounted filesystem was damaged: " << st::describe(check);
}

}  // namespace
