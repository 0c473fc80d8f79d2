// SPDX-License-Identifier: GPL-2.0-or-later
// A cross build against the build machine's own: the same commands on the
// same input give the same images, the same command blocks to the drive and
// the same serial reports, byte for byte, whatever the processor's word size
// or byte order.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "build_paths.h"
#include "emulation.h"
#include "files.h"
#include "process.h"

namespace st = sysforge::testing;

namespace {

using Env = std::map<std::string, std::string>;

// One build's programs and the emulation library they load.
struct Build {
    std::string name, volinit, discbrand, lineconf, emulator;
};

Build target_build() {
    return {"this build", st::volinit_path(), st::discbrand_path(), st::lineconf_path(),
            st::emulator_library_path()};
}

Build reference_build() {
    const std::string dir = SYSFORGE_REFERENCE_BUILD;
    return {"the reference build " + dir, dir + "/volinit/volinit", dir + "/discbrand/discbrand",
            dir + "/lineconf/lineconf", dir + "/testing/emulator/libsysforge-emulator.so"};
}

std::string reference_missing() {
    Build r = reference_build();
    for (const auto& path : {r.volinit, r.discbrand, r.lineconf, r.emulator})
        if (::access(path.c_str(), R_OK) != 0)
            return "no " + path + " (build the reference first: make build)";
    return "";
}

class SameBytes : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = reference_missing();
        if (!why.empty())
            GTEST_SKIP() << why;
    }
};

// The emulation's environment with the library of the given build.
Env with_library(Env env, const Build& build) {
    env["LD_PRELOAD"] = build.emulator;
    return env;
}

// Everything a run shows, for one comparison.
std::string account(const st::ProcessResult& r) {
    return "status " + std::to_string(r.exited ? r.status : -r.signal) + "\n--- stdout ---\n" +
           r.out + "--- stderr ---\n" + r.err;
}

// The first offset where two files differ, reading holes as zeros; only the
// places where either file has data are read, so a sparse image of hundreds
// of gigabytes costs what its maps cost.
std::optional<std::uint64_t> first_difference(const std::string& a, const std::string& b) {
    int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC), fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fa, 0) << a;
    EXPECT_GE(fb, 0) << b;
    struct stat sa {
    }, sb{};
    ::fstat(fa, &sa);
    ::fstat(fb, &sb);
    std::optional<std::uint64_t> found;
    if (sa.st_size != sb.st_size)
        found = static_cast<std::uint64_t>(std::min(sa.st_size, sb.st_size));
    const off_t size = std::min(sa.st_size, sb.st_size);
    constexpr size_t CHUNK = 1 << 20;
    std::vector<char> ba(CHUNK), bb(CHUNK);
    auto next_data = [size](int fd, off_t from) {
        off_t at = ::lseek(fd, from, SEEK_DATA);
        return at < 0 ? size : std::min(at, size);
    };
    for (off_t at = 0; at < size && !found;) {
        at = std::min(next_data(fa, at), next_data(fb, at));
        if (at >= size)
            break;
        size_t n = static_cast<size_t>(std::min<off_t>(CHUNK, size - at));
        if (::pread(fa, ba.data(), n, at) != static_cast<ssize_t>(n) ||
            ::pread(fb, bb.data(), n, at) != static_cast<ssize_t>(n)) {
            ADD_FAILURE() << "short read at " << at << ": " << std::strerror(errno);
            break;
        }
        auto mismatch =
            std::mismatch(ba.begin(), ba.begin() + static_cast<std::ptrdiff_t>(n), bb.begin());
        if (mismatch.first != ba.begin() + static_cast<std::ptrdiff_t>(n))
            found = static_cast<std::uint64_t>(at + (mismatch.first - ba.begin()));
        at += static_cast<off_t>(n);
    }
    ::close(fa);
    ::close(fb);
    return found;
}

// The comparison itself: a byte far into a sparse file, past 4 GiB, and a
// size that differs are both found.
TEST(FirstDifference, FindsAByteFarIntoASparseFileAndADifferentSize) {
    st::TempDir dir;
    const std::uint64_t far = (std::uint64_t{5} << 30) + 12345;
    for (const char* name : {"a", "b"})
        st::make_image(dir.file(name), far + 4096);
    EXPECT_FALSE(first_difference(dir.file("a"), dir.file("b")).has_value());
    int fd = ::open(dir.file("b").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(::pwrite(fd, "x", 1, static_cast<off_t>(far)), 1);
    ::close(fd);
    EXPECT_EQ(first_difference(dir.file("a"), dir.file("b")), far);
    st::make_image(dir.file("c"), far + 4095);
    EXPECT_EQ(first_difference(dir.file("a"), dir.file("c")), far + 4095);
}

struct Layout {
    const char* name;
    std::vector<std::string> options;
    std::uint64_t blocks;
    std::vector<unsigned> bad;  // the bad-block list, when there is one
};

// Blocks spread over the data area, enough to need the bad-block inode's
// indirect block.
std::vector<unsigned> spread(unsigned first, unsigned count) {
    std::vector<unsigned> out;
    for (unsigned i = 0; i < count; ++i)
        out.push_back(first + i * 97);
    return out;
}

const Layout LAYOUTS[] = {
    {"v1_14", {"-n14"}, 1440, {}},
    {"v1_30", {"-n30"}, 20000, {}},
    {"v1_largest", {"-n30"}, 65535, {}},
    {"v2_14", {"-v", "-n14"}, 70000, {}},
    {"v2_30", {"-v", "-n30"}, 70000, {}},
    {"v1_bad_blocks", {"-n14"}, 4096, spread(700, 12)},
    {"v2_bad_blocks", {"-v", "-n30"}, 8192, spread(900, 12)},
    // The largest count: a zone map of 61 MiB, in a sparse file of 480 GiB.
    {"v2_largest", {"-v", "-n30"}, 503291902, {}},
    // MINIX 3: 32-bit inode numbers, and blocks (and so offsets) of each size.
    {"v3_1024", {"-3"}, 70000, {}},
    {"v3_2048_inodes_past_16_bits", {"-3", "-B", "2048", "-i", "70000"}, 65536, {}},
    {"v3_4096_bad_blocks", {"-3", "-B", "4096"}, 8192, spread(900, 12)},
    {"v3_4096_1GiB", {"-3", "-B", "4096"}, 262144, {}},
};

void PrintTo(const Layout& l, std::ostream* os) {
    *os << l.name;
}

class SameImages : public SameBytes, public ::testing::WithParamInterface<Layout> {};

TEST_P(SameImages, AsTheReferenceBuildMakes) {
    const Layout& layout = GetParam();
    st::TempDir dir;
    std::vector<std::string> options = layout.options;
    if (!layout.bad.empty()) {
        std::string list;
        for (unsigned b : layout.bad)
            list += std::to_string(b) + "\n";
        st::write_file(dir.file("bad"), list);
        options.insert(options.end(), {"-l", dir.file("bad")});
    }
    const std::string target = dir.file("target"), reference = dir.file("reference");
    for (const auto& [build, image] :
         {std::pair{target_build(), target}, std::pair{reference_build(), reference}}) {
        // A MINIX 3 image of larger blocks is extended by volinit itself.
        st::make_image(image, layout.blocks * 1024);
        st::ProcessOptions o;
        o.program = build.volinit;
        o.argv = {"volinit"};
        o.argv.insert(o.argv.end(), options.begin(), options.end());
        o.argv.insert(o.argv.end(), {image, std::to_string(layout.blocks)});
        o.env = {{"SOURCE_DATE_EPOCH", "1700000000"}};
        o.timeout_seconds = 600;
        st::ProcessResult r = st::run_process(o);
        ASSERT_TRUE(r.exited && r.status == 0) << build.name << ": " << st::describe(r);
    }
    auto at = first_difference(target, reference);
    EXPECT_FALSE(at.has_value()) << "the images differ from byte " << *at;
}

INSTANTIATE_TEST_SUITE_P(Layouts, SameImages, ::testing::ValuesIn(LAYOUTS),
                         [](const auto& info) { return std::string(info.param.name); });

// Each build's program run against an emulated device of its own, set up alike.
struct Twin {
    st::TempDir dir;
    st::Emulation emu{dir.path()};
};

struct DriveCase {
    const char* name;
    const char* release;  // 2.6 and later: SG_IO; 2.4: CDROM_SEND_PACKET
    std::map<std::string, std::string> drive;
    std::vector<std::string> args;
};

const DriveCase DRIVE_CASES[] = {
    {"inquiry_sg_io", "2.6.8", {}, {"-inq", "/dev/dvd"}},
    {"inquiry_packet", "2.4.20", {}, {"-inq", "/dev/dvd"}},
    {"unit_plus_r_sg_io", "2.6.8", {}, {"-dvd-rom-spec", "-unit+r", "/dev/dvd"}},
    {"unit_plus_rw_packet", "2.4.20", {}, {"-dvd-rom-spec", "-unit+rw", "/dev/dvd"}},
    {"media_sg_io", "2.6.8", {}, {"-dvd+rw-spec", "-media", "/dev/dvd"}},
    {"unit_packet", "2.4.20", {{"profiles", "0x1a,0x10"}}, {"-dvd+r-spec", "-unit", "/dev/dvd"}},
};

void PrintTo(const DriveCase& c, std::ostream* os) {
    *os << c.name;
}

class SameCommandBlocks : public SameBytes, public ::testing::WithParamInterface<DriveCase> {};

TEST_P(SameCommandBlocks, AsTheReferenceBuildSends) {
    const DriveCase& c = GetParam();
    std::vector<std::string> accounts, logs;
    for (const Build& build : {target_build(), reference_build()}) {
        Twin twin;
        twin.emu.add_line(std::string("uname release=") + c.release);
        auto params = c.drive;
        params["state"] = twin.dir.file("state");
        twin.emu.add_device("/dev/dvd", "drive", params);
        st::ProcessOptions o;
        o.program = build.discbrand;
        o.argv = {"discbrand"};
        o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
        o.env = with_library(twin.emu.env(), build);
        accounts.push_back(account(st::run_process(o)));
        logs.push_back(twin.emu.log());
        EXPECT_NE(logs.back().find(c.release[2] == '6' ? "SG_IO " : "CDROM_SEND_PACKET "),
                  std::string::npos)
            << build.name << " sent no command:\n"
            << logs.back();
    }
    EXPECT_EQ(accounts[0], accounts[1]);
    EXPECT_EQ(logs[0], logs[1]);
}

INSTANTIATE_TEST_SUITE_P(Commands, SameCommandBlocks, ::testing::ValuesIn(DRIVE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

using Fields = std::map<std::string, std::string>;

Fields port(Fields changes) {
    Fields f{{"type", "4"},
             {"line", "0"},
             {"port", "1016"},
             {"irq", "4"},
             {"flags", "0"},
             {"xmit_fifo_size", "16"},
             {"baud_base", "115200"},
             {"close_delay", "50"},
             {"closing_wait", "3000"},
             {"custom_divisor", "0"}};
    for (const auto& [k, v] : changes)
        f[k] = v;
    return f;
}

struct PortCase {
    const char* name;
    Fields fields;
    std::vector<std::string> args;  // the port's path is /dev/ttyS7
};

const std::vector<std::string> REPORTS[] = {
    {"/dev/ttyS7"}, {"-a", "/dev/ttyS7"}, {"-b", "/dev/ttyS7"}, {"-G", "/dev/ttyS7"}};

const PortCase PORT_CASES[] = {
    {"a_16550a", port({}), {}},
    // Every flag word the reports name, a custom divisor and the widest numbers.
    {"flags_and_divisor",
     port({{"type", "8"},
           {"port", "0xfff8"},
           {"irq", "15"},
           {"flags", "0x3ff1"},
           {"custom_divisor", "0xfffffff"},
           {"baud_base", "0x7fffffff"},
           {"closing_wait", "65535"},
           {"close_delay", "65534"}}),
     {}},
    // An on-chip UART: a type with no name, memory-mapped.
    {"unnamed_type", port({{"type", "32"}, {"port", "0"}, {"irq", "13"}}), {}},
    {"set_and_report",
     port({}),
     {"/dev/ttyS7", "port", "0x2f8", "irq", "3", "uart", "16750", "baud_base", "921600", "spd_cust",
      "divisor", "0x10", "^skip_test", "low_latency", "close_delay", "100"}},
    // Interrupt 9, which only the PC's kernel keeps for 2: the one difference allowed.
    {"interrupt_nine", port({{"irq", "9"}}), {}},
    {"interrupt_nine_set", port({}), {"/dev/ttyS7", "irq", "9"}},
};

// The reference build's texts as a processor other than the PC's shows them:
// interrupt 9 as 9, where the PC shows the 2 its kernel stores it for.
std::string without_pc_interrupt_rule(std::string text) {
#if defined(__i386__) || defined(__x86_64__)
    return text;
#else
    for (const auto& [pc, other] : {std::pair{"IRQ: 2", "IRQ: 9"}, std::pair{" irq 2 ", " irq 9 "},
                                    std::pair{"(irq = 2)", "(irq = 9)"}})
        for (size_t at = text.find(pc); at != std::string::npos; at = text.find(pc, at))
            text.replace(at, std::strlen(pc), other);
    return text;
#endif
}

void PrintTo(const PortCase& c, std::ostream* os) {
    *os << c.name;
}

// The calls without the records' bytes, which are in the processor's own
// byte order: their fields are compared through the port's state instead.
std::string calls(const std::string& log) {
    static const std::regex record("( [0-9a-f]{2}){4,}(?= |$)", std::regex::multiline);
    return std::regex_replace(log, record, " [record]");
}

class SameSerialReports : public SameBytes, public ::testing::WithParamInterface<PortCase> {};

TEST_P(SameSerialReports, AsTheReferenceBuildGives) {
    const PortCase& c = GetParam();
    std::vector<std::string> runs;
    for (const Build& build : {target_build(), reference_build()}) {
        Twin twin;
        std::string state = twin.dir.file("port.state"), text;
        for (const auto& [k, v] : c.fields)
            text += k + "=" + v + "\n";
        st::write_file(state, text);
        twin.emu.add_device("/dev/ttyS7", "serial", {{"state", state}});
        std::string seen;
        auto lineconf = [&](const std::vector<std::string>& args) {
            st::ProcessOptions o;
            o.program = build.lineconf;
            o.argv = {"lineconf"};
            o.argv.insert(o.argv.end(), args.begin(), args.end());
            o.env = with_library(twin.emu.env(), build);
            seen += "$ lineconf";
            for (const auto& a : args)
                seen += " " + a;
            seen += "\n" + account(st::run_process(o));
        };
        if (!c.args.empty())
            lineconf(c.args);
        for (const auto& args : REPORTS)
            lineconf(args);
        seen += "--- port ---\n" + st::read_file(state) + "--- calls ---\n" + calls(twin.emu.log());
        runs.push_back(seen);
    }
    EXPECT_EQ(runs[0], without_pc_interrupt_rule(runs[1]));
}

INSTANTIATE_TEST_SUITE_P(Ports, SameSerialReports, ::testing::ValuesIn(PORT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
