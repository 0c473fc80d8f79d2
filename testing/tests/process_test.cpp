// SPDX-License-Identifier: GPL-2.0-or-later
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "devices.h"
#include "files.h"
#include "process.h"
#include "target.h"

namespace st = sysforge::testing;

// Runs the test support library against the real system: child processes through /bin/sh,
// /bin/sleep and /usr/bin/id, temporary folders on disk, and loop devices checked through
// /sys/block. The tests share no state, as each builds its own options, folder or device. Where
// root or a loop device is needed and cannot be had, the test skips instead of failing. The last
// test also forks by itself, to put one question to the system as an ordinary user before and
// after a device is attached.
TEST(RunProcess, CapturesStreamsStatusAndArgvZero) {
    st::ProcessOptions o;
    o.program = "/bin/sh";
    // With no operand after the command string, sh takes $0 from argv[0], so the echo shows that
    // name and program are passed separately. cat ends at end of input, so the child's stdin must
    // be closed once the input is sent.
    o.argv = {"custom-name", "-c", "echo \"$0\"; echo err >&2; cat; exit 3"};
    o.input = "from stdin";
    auto r = st::run_process(o);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "custom-name\nfrom stdin");
    EXPECT_EQ(r.err, "err\n");
}

TEST(RunProcess, ReportsSignalsTimeoutsAndAFixedLocale) {
    // $$ is the shell's own process number: the shell itself dies of the signal and leaves no exit
    // status.
    auto killed = st::run("/bin/sh", {"-c", "kill -SEGV $$"});
    EXPECT_FALSE(killed.exited);
    EXPECT_EQ(killed.signal, SIGSEGV);

    st::ProcessOptions slow;
    slow.program = "/bin/sleep";
    slow.argv = {"sleep", "30"};
    slow.timeout_seconds = 1;
    EXPECT_TRUE(st::run_process(slow).timed_out);

    auto env = st::run("/bin/sh", {"-c", "echo $LC_ALL $TZ"});
    EXPECT_EQ(env.out, "C UTC\n");
}

TEST(RunProcess, PutsStandardOutputOnATerminalWhenAsked) {
    st::ProcessOptions o;
    o.program = "/bin/sh";
    // On a pipe the -t test fails and the output stays empty. No newline is printed, since a
    // terminal may turn it into "\r\n".
    o.argv = {"sh", "-c", "[ -t 1 ] && printf tty"};
    o.pty = true;
    EXPECT_EQ(st::run_process(o).out, "tty");
}

TEST(RunProcess, DropsToAnotherUser) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to change user";
    st::ProcessOptions o;
    o.program = "/usr/bin/id";
    o.argv = {"id", "-u"};
    o.uid = 500;
    o.gid = 100;
    EXPECT_EQ(st::run_process(o).out, "500\n");
}

// As a build tree under a home of mode 0700 is: the user cannot reach it.
TEST(RunProcess, AnotherUserRunsAProgramFromAFolderOnlyTheCallerReaches) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to change user";
    st::TempDir home;
    ASSERT_EQ(::chmod(home.path().c_str(), 0700), 0);
    std::string program = home.file("who");
    // A script is opened a second time, by its interpreter, so being able to start the file is not
    // enough: user 500 must be able to read it too.
    st::write_file(program, "#!/bin/sh\nid -u\n");
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    st::ProcessOptions o;
    o.program = program;
    o.uid = 500;
    o.gid = 100;
    auto r = st::run_process(o);
    EXPECT_EQ(r.status, 0) << st::describe(r);
    EXPECT_EQ(r.out, "500\n");
}

TEST(TempDir, IsRemovedWithItsContents) {
    std::string path;
    {
        st::TempDir dir;
        // Copied out because dir is gone by the time the path is checked.
        path = dir.path();
        st::make_image(dir.file("x"), 10, 0xAB);
        EXPECT_EQ(st::read_bytes(dir.file("x")), std::vector<std::uint8_t>(10, 0xAB));
    }
    struct stat sb {};
    EXPECT_NE(::stat(path.c_str(), &sb), 0);
}

TEST(LoopDevice, AttachesAndDetaches) {
    st::TempDir dir;
    st::make_image(dir.file("img"), 1 << 20);
    std::string why;
    std::string dev;
    {
        auto loop = st::LoopDevice::attach(dir.file("img"), &why);
        if (!loop)
            GTEST_SKIP() << why;
        dev = loop->path();
        struct stat sb {};
        ASSERT_EQ(::stat(dev.c_str(), &sb), 0);
        EXPECT_TRUE(S_ISBLK(sb.st_mode));
        std::string name = dev.substr(dev.rfind('/') + 1);
        // sysfs counts in 512-byte sectors: 1048576 / 512 = 2048.
        EXPECT_EQ(st::read_file("/sys/block/" + name + "/size"), "2048\n");
    }
    std::string name = dev.substr(dev.rfind('/') + 1);
    struct stat sb {};
    // The device node can outlive the attachment, so the check is on the loop folder in sysfs,
    // which is there while a file is attached.
    EXPECT_NE(::stat(("/sys/block/" + name + "/loop").c_str(), &sb), 0) << dev << " still attached";
}

// unanswering_loop_reason as user 65534, from a child process.
std::string unanswering_loop_reason_of_a_user() {
    int fds[2];
    if (::pipe(fds) != 0)
        return "pipe failed";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        gid_t group = 65534;
        // The user goes last: after setuid the process no longer has the privilege to change its
        // groups.
        if (::setgroups(1, &group) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            _exit(1);
        std::string why = st::unanswering_loop_reason();
        _exit(::write(fds[1], why.data(), why.size()) == static_cast<ssize_t>(why.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    std::string why;
    char buf[512];
    // Read to the end before waiting, as a child blocked on a full pipe would not exit. The end
    // comes once both copies of the write end are closed.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        why.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? why : "the child failed";
}

// A loop device over a file in a folder of mode 0700: an ordinary user cannot
// look up what backs it, and volinit would refuse any device for that user.
TEST(LoopDevice, OneAnOrdinaryUserCannotLookUpIsNamed) {
    if (std::string why = st::root_skip_reason(); !why.empty())
        GTEST_SKIP() << why;
    // The question is asked on a thread, and qemu-user aborts a fork after one.
    if (auto emulator = st::user_mode_emulator(); !emulator.empty())
        GTEST_SKIP() << "the child that becomes another user forks after a thread, which "
                     << emulator << " cannot do";
    // Asked before attaching, so that a reason found later comes from this test's device and not
    // from one already there.
    if (std::string before = unanswering_loop_reason_of_a_user(); !before.empty())
        GTEST_SKIP() << "the machine is not quiet: " << before;
    st::TempDir home;
    ASSERT_EQ(::chmod(home.path().c_str(), 0700), 0);
    st::make_image(home.file("img"), 1 << 20);
    std::string why;
    auto loop = st::LoopDevice::attach(home.file("img"), &why);
    if (!loop)
        GTEST_SKIP() << why;
    EXPECT_EQ(st::unanswering_loop_reason(), "") << "root can ask it";
    EXPECT_NE(st::loop_hidden_from_users_reason().find(loop->path() + " is backed by " +
                                                       home.file("img")),
              std::string::npos);
    std::string reason = unanswering_loop_reason_of_a_user();
    EXPECT_NE(reason.find(loop->path() + " is backed by " + home.file("img")), std::string::npos)
        << reason;
}
