// SPDX-License-Identifier: GPL-2.0-or-later
// lineconf-save and lineconf-restore keep a port's RS-485 record: saved with
// the port's line, scrambled, restored whole; a port without RS-485 keeps a
// line without RS-485 words, which restores as before.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "build_paths.h"
#include "emulation.h"
#include "files.h"
#include "process.h"
#include "target.h"

namespace {

namespace st = sysforge::testing;
using Fields = std::map<std::string, std::string>;

// The state files hold plain decimal, so port 1016 shows up as 0x03f8 in the saved line and type 4
// as 16550A.
const Fields SERIAL = {{"type", "4"},
                       {"port", "1016"},
                       {"irq", "4"},
                       {"flags", "0"},
                       {"baud_base", "115200"},
                       {"close_delay", "50"},
                       {"closing_wait", "3000"},
                       {"custom_divisor", "0"}};

// Each test gets its own temporary directory, with device files under dev, one state file per port
// and the configuration file beside them.
class Rs485Persist : public ::testing::Test {
  protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and keeps the test body from running, so the dev directory
        // is made only when the test will go ahead.
        if (std::string why = st::nested_start_skip_reason(); !why.empty())
            GTEST_SKIP() << why;
        ::mkdir(dir_.file("dev").c_str(), 0755);
    }

    // The params are taken by value because the path of the state file is added to them before the
    // device is registered.
    std::string add(const std::string& name, const Fields& fields,
                    std::map<std::string, std::string> params) {
        std::string path = dir_.file("dev/" + name);
        st::write_file(path, "");
        set(name, fields);
        params["state"] = dir_.file(name + ".state");
        emu_.add_device(path, "serial", params);
        return path;
    }
    // Rewrites the whole file, so a key absent from fields is gone afterwards rather than left at
    // its old value.
    void set(const std::string& name, const Fields& fields) {
        std::string text;
        for (const auto& [k, v] : fields)
            text += k + "=" + v + "\n";
        st::write_file(dir_.file(name + ".state"), text);
    }
    // Splits each line at its first '=' and skips lines without one. Indexing the result with a
    // missing key yields an empty string, so a lost field fails a comparison instead of throwing.
    Fields state(const std::string& name) const {
        Fields out;
        std::istringstream in(st::read_file(dir_.file(name + ".state")));
        for (std::string line; std::getline(in, line);)
            if (auto eq = line.find('='); eq != std::string::npos)
                out[line.substr(0, eq)] = line.substr(eq + 1);
        return out;
    }
    st::ProcessResult run(const char* program, std::vector<std::string> args) {
        args.insert(args.begin(), {"-f", conf()});
        return st::run(program, args, emu_.env());
    }
    std::string conf() const { return dir_.file("lineconf.conf"); }

    st::TempDir dir_;
    // Built from dir_, so it must stay declared after it.
    st::Emulation emu_{dir_.path()};
};

// On a shared key the value from more wins; fields is a copy, so SERIAL stays unchanged.
Fields with(Fields fields, const Fields& more) {
    for (const auto& [k, v] : more)
        fields[k] = v;
    return fields;
}

TEST_F(Rs485Persist, SaveScrambleRestoreGivesTheRecordBack) {
    // Flags 21 is 16 + 4 + 1: receive during transmit, RTS after send and enabled. The clear bits
    // appear with a ^ in the saved line.
    const Fields on = with(SERIAL, {{"rs485.flags", "21"},
                                    {"rs485.delay_rts_before_send", "5"},
                                    {"rs485.delay_rts_after_send", "7"}});
    std::string ama = add("ttyAMA0", on, {{"rs485", "em485"}});
    std::string plain = add("ttyS0", SERIAL, {});
    // This port takes the rs485 parameter but has no rs485 fields in its state, so its line must
    // say ^rs485, while ttyS0 must have no such word at all.
    std::string off = add("ttyS1", SERIAL, {{"rs485", "pl011"}});
    st::write_file(conf(), "");
    ::chmod(conf().c_str(), 0644);
    auto r = run(LINECONF_SAVE_PATH, {ama, plain, off});
    ASSERT_EQ(r.status, 0) << st::describe(r);

    // The saved lines carry the RS-485 words where the driver has RS-485.
    std::string text = st::read_file(conf());
    // The addrb word is expected only where the kernel headers define its flag.
    const std::string addressing =
#ifdef SER_RS485_ADDRB
        " ^addrb";
#else
        "";
#endif
    EXPECT_NE(text.find(ama +
                        " uart 16550A port 0x03f8 irq 4 baud_base 115200 spd_normal rs485 "
                        "^rts_on_send rts_after_send rx_during_tx ^terminate_bus "
                        "delay_rts_before_send 5 delay_rts_after_send 7" +
                        addressing),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(off + " uart 16550A port 0x03f8 irq 4 baud_base 115200 spd_normal ^rs485"),
              std::string::npos)
        << text;
    // If the port is missing from the text, find gives npos and substr throws, which also fails
    // the test.
    std::string plain_line = text.substr(text.find(plain + " "));
    plain_line = plain_line.substr(0, plain_line.find('\n'));
    EXPECT_EQ(plain_line.find("rs485"), std::string::npos) << plain_line;

    // Reports are taken before the state is scrambled, to be compared after the restore. The
    // scramble drops one delay of ttyAMA0 and switches RS-485 on for ttyS1 (17 is 16 + 1).
    std::map<std::string, std::string> reports;
    for (const std::string& port : {ama, plain, off})
        reports[port] = st::run(st::lineconf_path(), {"-a", port}, emu_.env()).out;
    set("ttyAMA0", with(SERIAL, {{"rs485.flags", "3"}, {"rs485.delay_rts_after_send", "1"}}));
    set("ttyS1", with(SERIAL, {{"rs485.flags", "17"}}));
    r = run(LINECONF_RESTORE_PATH, {});
    EXPECT_EQ(r.status, 0) << st::describe(r);
    EXPECT_EQ(r.err, "");
    for (const auto& [port, report] : reports)
        EXPECT_EQ(st::run(st::lineconf_path(), {"-a", port}, emu_.env()).out, report) << port;
    // Checks the raw fields too, independently of how lineconf prints them.
    EXPECT_EQ(state("ttyAMA0")["rs485.flags"], "21");
    EXPECT_EQ(state("ttyAMA0")["rs485.delay_rts_before_send"], "5");
    EXPECT_EQ(state("ttyAMA0")["rs485.delay_rts_after_send"], "7");
}

}  // namespace
