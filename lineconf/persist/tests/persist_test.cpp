// SPDX-License-Identifier: GPL-2.0-or-later
// lineconf-save and lineconf-restore run as processes against several
// emulated ports: what a save writes brings every field of the report back,
// failing lines are told and skipped, other lines stay byte for byte, and a
// save that cannot finish leaves the old file as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "build_paths.h"
#include "devices.h"
#include "emulation.h"
#include "files.h"
#include "process.h"
#include "target.h"

namespace {

namespace st = sysforge::testing;
using Fields = std::map<std::string, std::string>;

const char* const RECORD_FIELDS[] = {"type",      "port",        "irq",          "flags",
                                     "baud_base", "close_delay", "closing_wait", "custom_divisor"};

// lineconf-save and lineconf-restore start lineconf themselves.
class Persist : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::string why = st::nested_start_skip_reason(); !why.empty())
            GTEST_SKIP() << why;
    }
};

// Emulated ports named by files of a private folder, so that they exist for
// the helpers and no path can reach a real port of the machine.
class Ports {
  public:
    Ports() : emu_(dir_.path()) { ::mkdir(dir_.file("dev").c_str(), 0755); }

    std::string add(const std::string& name, const Fields& fields,
                    std::map<std::string, std::string> params = {}) {
        std::string path = dev(name);
        st::write_file(path, "");
        set(name, fields);
        params["state"] = state_path(name);
        // Each port a node of its own number, as the kernel numbers them: the
        // helpers tell ports apart by it.
        params.emplace("rdev", "4:" + std::to_string(64 + ports_added_++));
        emu_.add_device(path, "serial", params);
        return path;
    }
    std::string dev(const std::string& name) const { return dir_.file("dev/" + name); }
    std::string state_path(const std::string& name) const { return dir_.file(name + ".state"); }
    void set(const std::string& name, const Fields& fields) {
        std::string text;
        for (const auto& [k, v] : fields)
            text += k + "=" + v + "\n";
        st::write_file(state_path(name), text);
    }
    // The fields of the record the report shows, as the emulated driver holds them.
    Fields record(const std::string& name) const {
        Fields all;
        std::istringstream in(st::read_file(state_path(name)));
        for (std::string line; std::getline(in, line);)
            if (auto eq = line.find('='); eq != std::string::npos)
                all[line.substr(0, eq)] = line.substr(eq + 1);
        Fields shown;
        for (const char* f : RECORD_FIELDS)
            shown[f] = all.count(f) ? all[f] : "0";
        return shown;
    }
    std::string conf() const { return dir_.file("lineconf.conf"); }
    std::map<std::string, std::string> env() const { return emu_.env(); }
    // As an administrator's file is: only its owner may write it, whatever the umask.
    void write_conf(const std::string& text) const {
        st::write_file(conf(), text);
        ASSERT_EQ(::chmod(conf().c_str(), 0644), 0);
    }
    const st::TempDir& dir() const { return dir_; }

    st::ProcessResult run(const std::string& program, const std::vector<std::string>& args) {
        return st::run(program, args, emu_.env());
    }
    st::ProcessResult save(std::vector<std::string> ports) {
        ports.insert(ports.begin(), {"-f", conf()});
        return run(LINECONF_SAVE_PATH, ports);
    }
    st::ProcessResult restore(std::vector<std::string> ports = {}) {
        ports.insert(ports.begin(), {"-f", conf()});
        return run(LINECONF_RESTORE_PATH, ports);
    }
    std::string report(const std::string& name) {
        auto r = run(st::lineconf_path(), {"-a", dev(name)});
        EXPECT_EQ(r.err, "");
        return r.out;
    }
    // Ports the helpers opened (lineconf opens each port it works on).
    std::vector<std::string> opened() const {
        std::vector<std::string> out;
        for (const auto& line : emu_.log_lines())
            if (line.rfind("open ", 0) == 0)
                out.push_back(line.substr(5, line.find(' ', 5) - 5));
        return out;
    }

  private:
    st::TempDir dir_;
    st::Emulation emu_;
    int ports_added_ = 0;
};

Fields port_fields(const std::string& type, const std::string& port, const std::string& irq,
                   const std::string& flags, const std::string& base, const std::string& delay,
                   const std::string& wait, const std::string& divisor) {
    return {{"type", type},         {"port", port},
            {"irq", irq},           {"flags", flags},
            {"baud_base", base},    {"close_delay", delay},
            {"closing_wait", wait}, {"custom_divisor", divisor},
            {"line", "0"},          {"xmit_fifo_size", "16"}};
}

// Every flag bit a word names, another speed, and every number changed.
const Fields SCRAMBLED = port_fields("8", "0x100", "11", "0x37ef", "1843200", "7", "65535", "3");

TEST_F(Persist, SaveScrambleRestoreGivesBackEveryFieldOfTheReport) {
    Ports ports;
    struct Case {
        const char* name;
        Fields fields;
    };
    const Case cases[] = {
        // As the driver leaves a 16550A at boot.
        {"ttyS0", port_fields("4", "0x3f8", "4", "0", "115200", "50", "3000", "0")},
        // A fast board with a custom divisor, flags, and an infinite drain.
        {"ttyS1", port_fields("10", "0xe800", "17", "0x2034", "921600", "20", "0", "8")},
        // Interrupt 9 (shown as 2), no drain at all, a speed word and some flags.
        {"ttyS2", port_fields("6", "0x2e8", "9", "0x1c1", "230400", "0", "65535", "0")},
    };
    std::vector<std::string> paths;
    std::map<std::string, std::string> reports;
    std::map<std::string, Fields> records;
    for (const Case& c : cases) {
        paths.push_back(ports.add(c.name, c.fields));
        reports[c.name] = ports.report(c.name);
        records[c.name] = ports.record(c.name);
    }

    auto saved = ports.save(paths);
    ASSERT_EQ(saved.status, 0) << st::describe(saved);
    EXPECT_EQ(saved.out, "");
    EXPECT_EQ(saved.err, "");
    struct stat sb {};
    ASSERT_EQ(::stat(ports.conf().c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0644u);

    for (const Case& c : cases) {
        ports.set(c.name, SCRAMBLED);
        ASSERT_NE(ports.report(c.name), reports[c.name]);
    }
    auto restored = ports.restore();
    ASSERT_EQ(restored.status, 0) << st::describe(restored);
    EXPECT_EQ(restored.out, "");
    EXPECT_EQ(restored.err, "");
    for (const Case& c : cases) {
        EXPECT_EQ(ports.report(c.name), reports[c.name]) << c.name;
        Fields want = records[c.name];
        Fields got = ports.record(c.name);
        for (const char* f : RECORD_FIELDS)
            EXPECT_EQ(std::stoll(got[f], nullptr, 0), std::stoll(want[f], nullptr, 0))
                << c.name << " " << f;
    }

    // The line starts as lineconf -G prints it, so either can be pasted into the other.
    std::string file = st::read_file(ports.conf());
    for (const Case& c : cases) {
        auto g = ports.run(st::lineconf_path(), {"-G", ports.dev(c.name)});
        std::string one_line = g.out.substr(0, g.out.size() - 1);
        EXPECT_NE(file.find(one_line + " "), std::string::npos) << one_line << "\n" << file;
    }
}

TEST_F(Persist, RestoreAppliesTheGoodLinesAndNamesEachBadOne) {
    Ports ports;
    const Fields start = port_fields("4", "0x3f8", "4", "0", "115200", "50", "3000", "0");
    std::string good = ports.add("good", start);
    std::string word = ports.add("word", start);
    std::string refused = ports.add("refused", start, {{"fail", "TIOCSSERIAL:EINVAL"}});
    std::string busy = ports.add("busy", start, {{"fail", "TIOCSSERIAL:EBUSY"}});
    std::string last = ports.add("last", start);
    std::string missing = ports.dev("gone");
    std::string file =
        "# ports of the test\n"
        "\n" +
        good + " irq 5 low_latency\n" +                     // 3
        word + " irq 6 frobnicate\n" +                      // 4
        refused + " baud_base 0\n" +                        // 5
        missing + " irq 3\n" +                              // 6
        "   # an indented comment\n" +                      // 7
        busy + " port 0x2f8\n" +                            // 8
        word + " uart 9999\n" +                             // 9
        "irq 4\n" +                                         // 10
        last + "\n" +                                       // 11
        "\t" + last + "\tclosing_wait\tnone  divisor 4\n";  // 12
    ports.write_conf(file);
    const Fields initial = ports.record("word");

    auto r = ports.restore();
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string& f = ports.conf();
    EXPECT_EQ(r.err, f + ":4: Invalid flag: frobnicate\n" + f +
                         ":5: Cannot set serial info: Invalid argument\n" + f + ":6: " + missing +
                         " does not exist; skipped\n" + f +
                         ":8: Cannot set serial info: Device or resource busy\n" + f +
                         ":9: Illegal UART type: 9999\n" + f +
                         ":10: irq is not the path of a device\n" + f + ":11: no settings follow " +
                         last + "\n");
    EXPECT_EQ(ports.record("good")["irq"], "5");
    EXPECT_EQ(std::stoll(ports.record("good")["flags"], nullptr, 0), 0x2000);
    EXPECT_EQ(ports.record("last")["closing_wait"], "65535");
    EXPECT_EQ(ports.record("last")["custom_divisor"], "4");
    // The failing lines changed nothing: lineconf writes a record only once it is whole.
    for (const char* untouched : {"word", "refused", "busy"})
        EXPECT_EQ(ports.record(untouched), initial) << untouched;

    // Nothing to fail: status 0.
    ports.write_conf("# nothing yet\n" + missing + " irq 3\n" + good + " irq 7\n");
    auto quiet = ports.restore();
    EXPECT_EQ(quiet.status, 0) << st::describe(quiet);
    EXPECT_EQ(quiet.err, f + ":2: " + missing + " does not exist; skipped\n");
    EXPECT_EQ(ports.record("good")["irq"], "7");
}

TEST_F(Persist, RestoreOfNamedPortsTouchesNoOtherPort) {
    Ports ports;
    const Fields start = port_fields("4", "0x3f8", "4", "0", "115200", "50", "3000", "0");
    std::string a = ports.add("ttyA", start);
    std::string b = ports.add("ttyB", start);
    std::string c = ports.add("ttyC", start);
    std::string alias = ports.dir().file("by-path-b");
    ASSERT_EQ(::symlink(b.c_str(), alias.c_str()), 0);
    // A line that names no port, and one for a port that is not asked for: neither matters.
    // The port asked for by another of its names is the port of its line.
    ports.write_conf(a + " irq 5\nnonsense\n" + b + " irq 6\n");

    auto r = ports.restore({alias, c});
    EXPECT_EQ(r.status, 0) << st::describe(r);
    EXPECT_EQ(r.err, "lineconf-restore: " + ports.conf() + " has no line for " + c + "\n");
    EXPECT_EQ(ports.record("ttyA")["irq"], "4");
    EXPECT_EQ(ports.record("ttyB")["irq"], "6");
    EXPECT_EQ(ports.opened(), std::vector<std::string>{b});

    // Named but absent from a file of no lines at all: nothing is opened.
    ports.write_conf("# empty\n");
    auto none = ports.restore();
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.err, "");
    EXPECT_EQ(ports.opened().size(), 1u);

    // Root applies only what root alone could have written.
    if (::geteuid() == 0) {
        ports.write_conf(a + " irq 9\n");
        const std::string refusal = "lineconf-restore: " + ports.conf() +
                                    ": not applied: it can be changed by others than root\n";
        ASSERT_EQ(::chmod(ports.conf().c_str(), 0664), 0);
        auto group = ports.restore();
        EXPECT_EQ(group.status, 1);
        EXPECT_EQ(group.err, refusal);
        ASSERT_EQ(::chmod(ports.conf().c_str(), 0644), 0);
        ASSERT_EQ(::chown(ports.conf().c_str(), 1234, 0), 0);
        auto owner = ports.restore();
        EXPECT_EQ(owner.status, 1);
        EXPECT_EQ(owner.err, refusal);
        EXPECT_EQ(ports.opened().size(), 1u);
        EXPECT_EQ(ports.record("ttyA")["irq"], "4");
    }

    auto no_file = ports.run(LINECONF_RESTORE_PATH, {"-f", ports.dir().file("absent.conf")});
    EXPECT_EQ(no_file.status, 1);
    EXPECT_EQ(no_file.err, "lineconf-restore: " + ports.dir().file("absent.conf") +
                               ": No such file or directory\n");
}

// A file as an administrator keeps it: comments, blank lines, odd spacing,
// a line for another port, two lines for the port that is saved, and no
// newline at the end.
struct KeptFile {
    std::string before_b, b_first, between, b_second, after;
    std::string text() const { return before_b + b_first + between + b_second + after; }
};

KeptFile kept_file(const std::string& a, const std::string& b) {
    return {"# serial ports of the lab\n\n  # modem on the first port:\n" + a +
                "   uart 16550A  irq 4 low_latency\t# sic\n",
            b + " irq 3\n", "\n#" + b + " irq 7\n", b + " baud_base 9600\n",
            "# end, without a newline"};
}

// -v tells port by port what was saved and what was applied; without it both
// are silent on success. A port without a line is named to a person, and
// passed over in silence when the udev rule (-u) runs the restore.
TEST_F(Persist, VerboseRunsTellWhatTheyDidAndTheUdevRunIsQuietAboutPortsWithoutALine) {
    Ports ports;
    const Fields start = port_fields("4", "0x3f8", "4", "0", "115200", "50", "3000", "0");
    std::string a = ports.add("ttyA", start);
    std::string b = ports.add("ttyB", start);
    std::string c = ports.add("ttyC", start);

    auto quiet = ports.save({a});
    EXPECT_EQ(quiet.status, 0) << st::describe(quiet);
    EXPECT_EQ(quiet.out, "");
    const std::string line_a = st::read_file(ports.conf());
    ASSERT_TRUE(line_a.starts_with(a + " uart 16550A port 0x03f8 irq 4 ")) << line_a;

    auto told = ports.save({"-v", a, b});
    EXPECT_EQ(told.status, 0) << st::describe(told);
    EXPECT_EQ(told.err, "");
    const std::string file = st::read_file(ports.conf());
    const std::string line_b = file.substr(line_a.size());
    EXPECT_EQ(told.out, ports.conf() + ": saved " + line_a + ports.conf() + ": saved " + line_b);

    ports.set("ttyA", port_fields("4", "0x3f8", "7", "0", "115200", "50", "3000", "0"));
    ports.set("ttyB", port_fields("4", "0x3f8", "7", "0", "115200", "50", "3000", "0"));
    auto applied = ports.restore({"-v"});
    EXPECT_EQ(applied.status, 0) << st::describe(applied);
    EXPECT_EQ(applied.err, "");
    EXPECT_EQ(applied.out, ports.conf() + ":1: applied " + line_a.substr(0, line_a.size() - 1) +
                               "\n" + ports.conf() + ":2: applied " +
                               line_b.substr(0, line_b.size() - 1) + "\n");
    EXPECT_EQ(ports.record("ttyA")["irq"], "4");
    EXPECT_EQ(ports.record("ttyB")["irq"], "4");

    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string notice = "lineconf-restore: " + ports.conf() + " has no line for " + c + "\n";
    const Case cases[] = {
        {{c}, notice},
        {{"-v", c}, notice},
        {{"-u", c}, ""},
        {{"-u", "-v", c}, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.args.back() + (k.args.size() > 1 ? " with " + k.args[0] : ""));
        const std::size_t opened_before = ports.opened().size();
        auto r = ports.restore(k.args);
        EXPECT_EQ(r.status, 0) << st::describe(r);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, k.err);
        EXPECT_EQ(ports.opened().size(), opened_before);
    }
    // -u silences only the notice: a failing line is still told.
    ports.write_conf(c + " irq x\n");
    auto failing = ports.restore({"-u", c});
    EXPECT_EQ(failing.status, 1);
    EXPECT_EQ(failing.err, ports.conf() + ":1: Invalid number for irq: x\n");
}

TEST_F(Persist, SavingOnePortKeepsTheOtherLinesByteForByte) {
    Ports ports;
    std::string a =
        ports.add("ttyA", port_fields("4", "0x3f8", "4", "0", "115200", "50", "3000", "0"));
    std::string b =
        ports.add("ttyB", port_fields("4", "0x2f8", "3", "0x2000", "115200", "50", "3000", "0"));
    KeptFile kept = kept_file(a, b);
    ports.write_conf(kept.text());
    bool root = ::geteuid() == 0;
    ASSERT_EQ(::chmod(ports.conf().c_str(), 0640), 0);
    if (root) {
        ASSERT_EQ(::chown(ports.conf().c_str(), 1234, 5678), 0);
    }

    auto r = ports.save({b});
    ASSERT_EQ(r.status, 0) << st::describe(r);
    EXPECT_EQ(r.err, "");
    std::string b_line = b +
                         " uart 16550A port 0x02f8 irq 3 baud_base 115200 spd_normal low_latency"
                         " ^SAK ^Fourport ^hup_notify ^skip_test ^auto_irq ^split_termios"
                         " ^session_lockout ^pgrp_lockout ^callout_nohup"
                         " close_delay 50 closing_wait 3000 divisor 0\n";
    EXPECT_EQ(st::read_file(ports.conf()), kept.before_b + b_line + kept.between + kept.after);
    struct stat sb {};
    ASSERT_EQ(::stat(ports.conf().c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(sb.st_uid, 1234u);
        EXPECT_EQ(sb.st_gid, 5678u);
    }
    // No temporary file is left beside it.
    auto ls = st::run("/bin/ls", {"-A", ports.dir().path()});
    EXPECT_EQ(ls.out.find(".lineconf.conf."), std::string::npos) << ls.out;

    // A port with no line yet goes to the end, after a newline the last line lacked.
    std::string c =
        ports.add("ttyC", port_fields("4", "0x3e8", "4", "0", "115200", "50", "3000", "0"));
    std::string before = st::read_file(ports.conf());
    auto r2 = ports.save({c});
    ASSERT_EQ(r2.status, 0) << st::describe(r2);
    std::string after = st::read_file(ports.conf());
    ASSERT_EQ(after.substr(0, before.size()), before);
    EXPECT_EQ(after.substr(before.size(), 1), "\n");
    EXPECT_EQ(after.substr(before.size() + 1, c.size() + 12), c + " uart 16550A");
}

// The saved line for each kind of port state, byte for byte: a type without
// a name, interrupt 9, the speed fields without a word, each closing_wait
// word, every flag on and every flag off, numbers at their widths.
TEST_F(Persist, SavedLinesAreTheSameBytesForEveryKindOfPortState) {
#if defined(__i386__) || defined(__x86_64__)
    const std::string irq_9 = "2";
#else
    const std::string irq_9 = "9";
#endif
    const std::string all_off =
        " ^SAK ^Fourport ^hup_notify ^skip_test ^auto_irq ^split_termios ^session_lockout"
        " ^pgrp_lockout ^callout_nohup ^low_latency";
    struct Case {
        const char* name;
        Fields fields;
        std::string line;  // after the device
    };
    const Case cases[] = {
        {"boot", port_fields("4", "0x3f8", "4", "0", "115200", "50", "3000", "0"),
         " uart 16550A port 0x03f8 irq 4 baud_base 115200 spd_normal" + all_off +
             " close_delay 50 closing_wait 3000 divisor 0"},
        {"unnamed", port_fields("9", "0x2e8", "9", "0x1024", "230400", "0", "0", "7"),
         " port 0x02e8 irq " + irq_9 +
             " baud_base 230400 SAK ^Fourport ^hup_notify ^skip_test ^auto_irq ^split_termios"
             " ^session_lockout ^pgrp_lockout ^callout_nohup ^low_latency"
             " close_delay 0 closing_wait infinite divisor 7"},
        {"everything",
         port_fields("10", "0xe800", "17", "0x37df", "921600", "65535", "65535", "-1"),
         " uart 16950/954 port 0xe800 irq 17 baud_base 921600 spd_warp SAK Fourport hup_notify"
         " skip_test auto_irq split_termios session_lockout pgrp_lockout callout_nohup"
         " low_latency close_delay 65535 closing_wait none divisor -1"},
        {"zeros", port_fields("0", "0", "0", "0x1030", "0", "0", "1", "0"),
         " uart unknown port 0x0000 irq 0 baud_base 0" + all_off +
             " close_delay 0 closing_wait 1 divisor 0"},
        {"wide", port_fields("8", "0x10000", "3", "0x2030", "24000000", "1", "65534", "12"),
         " uart 16750 port 0x10000 irq 3 baud_base 24000000 spd_cust low_latency ^SAK ^Fourport"
         " ^hup_notify ^skip_test ^auto_irq ^split_termios ^session_lockout ^pgrp_lockout"
         " ^callout_nohup close_delay 1 closing_wait 65534 divisor 12"},
    };
    Ports ports;
    std::vector<std::string> paths;
    std::string want;
    for (const Case& c : cases) {
        paths.push_back(ports.add(c.name, c.fields));
        want += paths.back() + c.line + "\n";
    }
    auto r = ports.save(paths);
    ASSERT_EQ(r.status, 0) << st::describe(r);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(st::read_file(ports.conf()), want);
}

TEST_F(Persist, SaveFollowsALinkAndReportsPortsItCannotRead) {
    Ports ports;
    std::string a =
        ports.add("ttyA", port_fields("4", "0x3f8", "4", "0", "115200", "50", "3000", "0"));
    std::string broken =
        ports.add("ttyB", port_fields("4", "0x2f8", "3", "0", "115200", "50", "3000", "0"),
                  {{"fail", "TIOCGSERIAL:EIO"}});
    std::string real_file = ports.dir().file("real.conf");
    st::write_file(real_file, "# kept\n");
    ASSERT_EQ(::symlink(real_file.c_str(), ports.conf().c_str()), 0);

    auto r = ports.save({a, broken, ports.dev("gone"), "ttyA"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "lineconf-save: " + broken +
                         ": not saved: Cannot get serial info: "
                         "Input/output error\n" +
                         "lineconf-save: " + ports.dev("gone") +
                         ": not saved: " + ports.dev("gone") + ": No such file or directory\n" +
                         "lineconf-save: ttyA: not saved: a port is named by an absolute path "
                         "without blanks\n");
    struct stat sb {};
    ASSERT_EQ(::lstat(ports.conf().c_str(), &sb), 0);
    EXPECT_TRUE(S_ISLNK(sb.st_mode));
    std::string text = st::read_file(real_file);
    EXPECT_EQ(text.rfind("# kept\n" + a + " uart 16550A port 0x03f8 ", 0), 0u) << text;
    EXPECT_EQ(text.find(broken), std::string::npos);

    // When no port could be read the file is not rewritten at all.
    auto none = ports.save({broken});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(st::read_file(real_file), text);
}

TEST_F(Persist, SaveKilledBeforeTheRenameLeavesTheOldFileWhole) {
    if (::access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "strace is not installed";
    Ports ports;
    std::string a =
        ports.add("ttyA", port_fields("4", "0x3f8", "4", "0", "115200", "50", "3000", "0"));
    const std::string old = "# old settings\n" + a + " irq 5\n";
    ports.write_conf(old);
    ASSERT_EQ(::chmod(ports.conf().c_str(), 0600), 0);

    // The helper is stopped dead as it asks for the rename, after writing
    // and flushing the new file; lineconf's own runs go through untouched.
    std::string trace = ports.dir().file("trace");
    auto r = ports.run("/usr/bin/strace",
                       {"-f", "-qq", "-o", trace, "-e", "trace=rename,renameat,renameat2", "-e",
                        "inject=rename,renameat,renameat2:signal=SIGKILL", LINECONF_SAVE_PATH, "-f",
                        ports.conf(), a});
    std::string traced = st::read_file(trace);
    if (traced.find("rename") == std::string::npos)
        GTEST_SKIP() << "strace could not trace here: " << r.err;
    EXPECT_NE(traced.find("+++ killed by SIGKILL"), std::string::npos) << traced;
    EXPECT_EQ(st::read_file(ports.conf()), old);
    struct stat sb {};
    ASSERT_EQ(::stat(ports.conf().c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0600u);

    // What it left is only a hidden temporary file; the next save goes through.
    auto again = ports.save({a});
    EXPECT_EQ(again.status, 0) << st::describe(again);
    EXPECT_NE(st::read_file(ports.conf()).find(a + " uart 16550A port 0x03f8 irq 4 "),
              std::string::npos);
}

TEST_F(Persist, SaveOnAFullDiskLeavesTheOldFileWhole) {
    std::string why;
    auto disk = st::Mount::make("tmpfs", "tmpfs", &why, "size=64k,mode=0755");
    if (!disk)
        GTEST_SKIP() << why;
    Ports ports;
    std::string a =
        ports.add("ttyA", port_fields("4", "0x3f8", "4", "0", "115200", "50", "3000", "0"));
    std::string conf = disk->target() + "/lineconf.conf";
    const std::string old = "# old settings\n" + a + " irq 5\n";
    st::write_file(conf, old);
    // Fill every block that is left.
    {
        std::ofstream fill(disk->target() + "/filler", std::ios::binary);
        std::string block(4096, 'x');
        while (fill.write(block.data(), static_cast<std::streamsize>(block.size())) &&
               fill.flush()) {
        }
    }
    auto r = ports.run(LINECONF_SAVE_PATH, {"-f", conf, a});
    EXPECT_EQ(r.status, 1) << st::describe(r);
    EXPECT_EQ(r.err, "lineconf-save: cannot write " + conf + ": No space left on device\n");
    EXPECT_EQ(st::read_file(conf), old);
    auto ls = st::run("/bin/ls", {"-A", disk->target()});
    EXPECT_EQ(ls.out, "filler\nlineconf.conf\n");
}

// A 16550A as the driver leaves it at boot.
const Fields AT_BOOT = port_fields("4", "0x3f8", "4", "0", "115200", "50", "3000", "0");

std::string shell_word(const std::string& word) {
    std::string out = "'";
    for (char c : word)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The shell's words that run lineconf-save on the test's file.
std::string save_command(const Ports& ports) {
    std::string command;
    for (const std::string& word : st::target_command(LINECONF_SAVE_PATH))
        command += shell_word(word) + " ";
    return command + "-f " + shell_word(ports.conf()) + " ";
}

// Saves of different ports started at the same moment, many times over:
// each round starts from a file without either port, and every round ends
// with both ports' lines and both saves successful.
TEST_F(Persist, ConcurrentSavesOfDifferentPortsKeepEveryLine) {
    Ports ports;
    std::string a = ports.add("ttyA", AT_BOOT);
    std::string b = ports.add("ttyB", AT_BOOT);
    const int rounds = 40;
    std::string save = save_command(ports);
    std::string script = "for round in $(seq " + std::to_string(rounds) +
                         "); do\n"
                         "  printf '# kept\\n' > " +
                         shell_word(ports.conf()) + "\n  " + save + shell_word(a) +
                         " & first=$!\n  " + save + shell_word(b) +
                         " & second=$!\n"
                         "  wait $first; one=$?; wait $second; two=$?\n"
                         "  echo \"$one $two $(grep -c -e '^" +
                         a + " uart' -e '^" + b + " uart' " + shell_word(ports.conf()) +
                         ")\"\n"
                         "done\n";
    auto r = ports.run("/bin/sh", {"-c", script});
    ASSERT_EQ(r.status, 0) << st::describe(r);
    EXPECT_EQ(r.err, "");
    std::string every_round;
    for (int i = 0; i < rounds; ++i)
        every_round += "0 0 2\n";
    EXPECT_EQ(r.out, every_round);
    EXPECT_EQ(st::read_file(ports.conf()).rfind("# kept\n", 0), 0u);
    auto ls = st::run("/bin/ls", {"-A", ports.dir().path()});
    EXPECT_EQ(ls.out.find(".lineconf.conf."), std::string::npos) << ls.out;
}

// A save waits its turn while another process holds the lock, and gives up
// after a few seconds with the file as it was; a lock file nobody holds any
// more (left by a save that was killed) does not stop the next save.
TEST_F(Persist, SaveWaitsForTheLockAndGivesUpWithTheFileIntact) {
    Ports ports;
    std::string a = ports.add("ttyA", AT_BOOT);
    const std::string old = "# old settings\n" + a + " irq 5\n";
    ports.write_conf(old);
    const std::string lock = ports.dir().file(".lineconf.conf.lock");

    // Held for a second by another process: the save waits, then saves.
    auto waited = ports.run("/bin/sh", {"-c", "flock " + shell_word(lock) +
                                                  " sleep 1 & sleep 0.3; start=$(date +%s%N); " +
                                                  save_command(ports) + shell_word(a) +
                                                  "; status=$?; echo $status $(( ($(date +%s%N) "
                                                  "- start) / 1000000 ))"});
    ASSERT_TRUE(waited.exited) << st::describe(waited);
    EXPECT_EQ(waited.err, "");
    std::istringstream figures(waited.out);
    int status = -1;
    long waited_ms = -1;
    figures >> status >> waited_ms;
    EXPECT_EQ(status, 0) << waited.out;
    EXPECT_GE(waited_ms, 400) << "the save did not wait for the lock";
    EXPECT_NE(st::read_file(ports.conf()).find(a + " uart 16550A port 0x03f8 irq 4 "),
              std::string::npos);

    // Held for longer than the save will wait.
    const std::string saved = st::read_file(ports.conf());
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    ports.set("ttyA", port_fields("4", "0x3f8", "7", "0", "115200", "50", "3000", "0"));
    auto refused = ports.save({a});
    ::close(fd);
    EXPECT_EQ(refused.status, 1) << st::describe(refused);
    EXPECT_EQ(refused.err, "lineconf-save: " + ports.conf() +
                               " is being saved by another process (it holds " + lock +
                               "); nothing saved\n");
    EXPECT_EQ(st::read_file(ports.conf()), saved);
    // The lock file the save never held is not its to remove.
    EXPECT_EQ(::access(lock.c_str(), F_OK), 0);

    // The holder removes the lock file as it lets go, and another process makes
    // it anew and takes it: the waiting save must wait for that one, since a
    // lock on a removed file is one no later save sees.
    ports.set("ttyA", port_fields("4", "0x3f8", "10", "0", "115200", "50", "3000", "0"));
    const std::string before = st::read_file(ports.conf());
    int removed = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(removed, 0) << std::strerror(errno);
    ASSERT_EQ(::flock(removed, LOCK_EX), 0);
    pid_t waiting = ::fork();
    ASSERT_GE(waiting, 0);
    if (waiting == 0) {
        for (const auto& [name, value] : ports.env())
            ::setenv(name.c_str(), value.c_str(), 1);
        st::exec_program(LINECONF_SAVE_PATH, {LINECONF_SAVE_PATH, "-f", ports.conf(), a});
        ::_exit(127);
    }
    ::usleep(300 * 1000);
    ::unlink(lock.c_str());
    int made_anew = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(made_anew, 0) << std::strerror(errno);
    EXPECT_EQ(::flock(made_anew, LOCK_EX), 0);
    ::close(removed);
    ::usleep(500 * 1000);
    EXPECT_EQ(st::read_file(ports.conf()), before) << "the save went ahead on a removed lock file";
    ::close(made_anew);
    int wstatus = 0;
    ASSERT_EQ(::waitpid(waiting, &wstatus, 0), waiting);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
    EXPECT_NE(st::read_file(ports.conf()).find(a + " uart 16550A port 0x03f8 irq 10 "),
              std::string::npos)
        << st::read_file(ports.conf());

    // Left behind but held by no one: the save goes through and clears it.
    ::close(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ports.set("ttyA", port_fields("4", "0x3f8", "7", "0", "115200", "50", "3000", "0"));
    auto again = ports.save({a});
    EXPECT_EQ(again.status, 0) << st::describe(again);
    EXPECT_NE(st::read_file(ports.conf()).find(a + " uart 16550A port 0x03f8 irq 7 "),
              std::string::npos);
    EXPECT_NE(::access(lock.c_str(), F_OK), 0);
}

// With no port named, the save takes the machine's ports of a known UART
// type from sysfs; lineconf only reads them.
TEST_F(Persist, SaveWithoutPortsTakesEveryPortOfAKnownType) {
    std::vector<std::string> known;
    auto ls = st::run("/bin/ls", {"/sys/class/tty"});
    std::istringstream names(ls.out);
    for (std::string name; std::getline(names, name);) {
        std::ifstream type("/sys/class/tty/" + name + "/type");
        long value = 0;
        if (type >> value && value != 0 && ::access(("/dev/" + name).c_str(), F_OK) == 0)
            known.push_back("/dev/" + name);
    }
    if (known.empty())
        GTEST_SKIP() << "this machine has no serial port of a known UART type";
    // lineconf opens a port for reading and writing; as an ordinary user it may not.
    for (const auto& port : known)
        if (::access(port.c_str(), R_OK | W_OK) != 0)
            GTEST_SKIP() << "this user may not open " << port << " (" << std::strerror(errno)
                         << ")";
    st::TempDir dir;
    std::string conf = dir.file("lineconf.conf");
    auto r = st::run(LINECONF_SAVE_PATH, {"-f", conf});
    ASSERT_EQ(r.status, 0) << st::describe(r);
    std::istringstream lines(st::read_file(conf));
    std::vector<std::string> saved;
    for (std::string line; std::getline(lines, line);) {
        std::string device = line.substr(0, line.find(' '));
        auto g = st::run(st::lineconf_path(), {"-G", device});
        EXPECT_EQ(line.rfind(g.out.substr(0, g.out.size() - 1) + " ", 0), 0u) << line;
        saved.push_back(device);
    }
    std::sort(known.begin(), known.end());
    std::sort(saved.begin(), saved.end());
    EXPECT_EQ(saved, known);
}

}  // namespace
