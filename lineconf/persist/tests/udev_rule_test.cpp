// SPDX-License-Identifier: GPL-2.0-or-later
// The udev rule, as the build configured it, run by udevadm's own test mode
// over this machine's sysfs. udevadm runs in a private mount namespace where
// the rule is the only one and /dev and /run are empty, so it changes no
// node, link or database entry of the machine; strace shows that it starts
// no program (test mode only lists what it would run).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "devices.h"
#include "files.h"
#include "process.h"

namespace {

namespace st = sysforge::testing;

const char* const ISOLATED_UDEVADM = R"(
rule=$1 out=$2 trace=$3 action=$4 syspath=$5
mount -t tmpfs tmpfs /run || exit 77
mkdir -p /run/udev/rules.d
cp "$rule" /run/udev/rules.d/ || exit 1
for d in /etc/udev/rules.d /usr/lib/udev/rules.d /lib/udev/rules.d /usr/local/lib/udev/rules.d; do
    if [ -d "$d" ]; then mount -t tmpfs tmpfs "$d" || exit 1; fi
done
mount -t tmpfs tmpfs /dev || exit 1
exec strace -f -qq -e trace=execve -o "$trace" udevadm test --action="$action" "$syspath" >"$out" 2>&1
)";

std::string find_program(const std::string& name) {
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"})
        if (::access((dir + name).c_str(), X_OK) == 0)
            return dir + name;
    return "";
}

TEST(UdevRule, RunsTheRestoreWhenASerialPortIsAddedAndOnlyThen) {
    for (const char* tool : {"udevadm", "strace", "unshare"})
        if (find_program(tool).empty())
            GTEST_SKIP() << tool << " is not installed";
    if (std::string why = st::private_mount_skip_reason(); !why.empty())
        GTEST_SKIP() << why;
    if (::access("/sys/class/tty/ttyS0/uartclk", F_OK) != 0)
        GTEST_SKIP() << "this machine has no serial port ttyS0";
    if (::access("/sys/class/tty/tty1", F_OK) != 0)
        GTEST_SKIP() << "this machine has no virtual console tty1";

    // -u: a port the file has no line for is no news in the log.
    const std::string run_line = std::string("run: '") + LINECONF_RESTORE_INSTALLED + " -u /dev/";
    struct Case {
        const char* action;
        const char* syspath;
        bool runs_restore;
    };
    const Case cases[] = {
        {"add", "/sys/class/tty/ttyS0", true},
        {"add", "/sys/class/tty/tty1", false},
        {"change", "/sys/class/tty/ttyS0", false},
        {"remove", "/sys/class/tty/ttyS0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + c.syspath);
        st::TempDir dir;
        std::string out = dir.file("udevadm.out");
        std::string trace = dir.file("trace");
        auto r = st::run(find_program("unshare"),
                         {"--mount", "--propagation", "private", "sh", "-c", ISOLATED_UDEVADM, "sh",
                          LINECONF_UDEV_RULE, out, trace, c.action, c.syspath});
        if (r.exited && r.status == 77)
            GTEST_SKIP() << "cannot mount in a private namespace: " << r.err;
        ASSERT_TRUE(r.exited && r.status == 0)
            << st::describe(r)
            << (::access(out.c_str(), F_OK) == 0 ? st::read_file(out) : "(udevadm did not run)");
        std::string shown = st::read_file(out);
        ASSERT_NE(shown.find("60-lineconf.rules"), std::string::npos) << "rule not read:\n"
                                                                      << shown;
        std::string name = std::string(c.syspath).substr(std::string(c.syspath).rfind('/') + 1);
        EXPECT_EQ(shown.find(run_line + name + "'") != std::string::npos, c.runs_restore) << shown;
        if (!c.runs_restore) {
            EXPECT_EQ(shown.find("lineconf-restore"), std::string::npos) << shown;
        }

        // Only udevadm itself was started.
        std::string traced = st::read_file(trace);
        size_t starts = 0;
        for (size_t pos = traced.find("execve("); pos != std::string::npos;
             pos = traced.find("execve(", pos + 1))
            ++starts;
        EXPECT_EQ(starts, 1u) << traced;
        EXPECT_NE(traced.find("udevadm"), std::string::npos) << traced;
    }
}

}  // namespace
