// SPDX-License-Identifier: GPL-2.0-or-later
// What volinit's tests share: running volinit, the texts it prints, the image
// as the independent reader sees it, an emulated disk, a run under a test
// catalogue, and a planned state for the in-process tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "build_paths.h"
#include "devices.h"
#include "emulation.h"
#include "files.h"
#include "minix_reader.h"
#include "process.h"
#include "target.h"
#include "volinit.h"

namespace volinit_tests {

namespace st = sysforge::testing;

// The package and its version as volinit names them, such as "sysforge-2.12".
inline const std::string PACKAGE = volinit::VERSION;

inline const std::string USAGE =
    "volinit (" + PACKAGE +
    ")\n"
    "Usage: volinit [-c | -l filename] [-nXX] [-iXX] /dev/name [blocks]\n";

// volinit as a process, called "volinit" whatever its path.
inline st::ProcessResult run_volinit(const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& env = {},
                                     const std::string& cwd = "") {
    st::ProcessOptions o;
    o.program = st::volinit_path();
    o.argv.push_back("volinit");
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = env;
    o.cwd = cwd;
    return st::run_process(o);
}

// Why volinit refused for want of an answer from a loop device that is not
// one of the test's own (another job's, whose backing file hangs or is gone),
// or "" when it did not. On a block device nothing proves such a loop device
// out of reach, so the refusal is right, and the test cannot judge the run.
inline std::string refused_for_another_loop_device(const st::ProcessResult& r,
                                                   const std::vector<std::string>& own) {
    const std::string advice = "; if it is no longer needed, detach it (losetup -d ";
    const std::size_t at = r.err.find(advice);
    if (r.status != 8 || at == std::string::npos)
        return "";
    const std::size_t line = r.err.rfind("volinit: ", at);
    const std::size_t backed = r.err.find(" is backed by ", line);
    if (line == std::string::npos || backed == std::string::npos || backed > at)
        return "";
    const std::string node = r.err.substr(line + 9, backed - line - 9);
    for (const std::string& mine : own)
        if (node == mine)
            return "";
    return "a loop device of another job cannot be asked what backs it: " + r.err;
}

#define SKIP_IF_REFUSED_FOR_ANOTHER_LOOP_DEVICE(result, ...)                           \
    do {                                                                               \
        if (std::string why_ = refused_for_another_loop_device(result, {__VA_ARGS__}); \
            !why_.empty())                                                             \
            GTEST_SKIP() << why_;                                                      \
    } while (false)

// A layout as the tests know it, apart from volinit's own row: the options
// that ask for it and the facts the tests check by. The row is for the tests
// that call the steps in-process.
struct TestLayout {
    const char* name;
    std::vector<std::string> options;
    int version;
    std::uint32_t block_size;
    const volinit::Layout* row;
};
inline const TestLayout V1{"version 1", {}, 1, 1024, &volinit::LAYOUT_V1};
inline const TestLayout V2{"version 2", {"-v"}, 2, 1024, &volinit::LAYOUT_V2};
inline const TestLayout V3_1024{"MINIX 3, 1024", {"-3"}, 3, 1024, &volinit::LAYOUT_V3_1024};
inline const TestLayout V3_2048{
    "MINIX 3, 2048", {"-3", "-B", "2048"}, 3, 2048, &volinit::LAYOUT_V3_2048};
inline const TestLayout V3_4096{
    "MINIX 3, 4096", {"-3", "-B", "4096"}, 3, 4096, &volinit::LAYOUT_V3_4096};

// The layout's options, then more.
inline std::vector<std::string> with_options(const TestLayout& layout,
                                             const std::vector<std::string>& more) {
    std::vector<std::string> args = layout.options;
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// The five summary lines and the empty line.
inline std::string summary(long inodes, long blocks, long first_data_zone,
                           const TestLayout& layout) {
    return std::to_string(inodes) + " inodes\n" + std::to_string(blocks) + " blocks\n" +
           "Firstdatazone=" + std::to_string(first_data_zone) + " (" +
           std::to_string(first_data_zone) + ")\nZonesize=" + std::to_string(layout.block_size) +
           "\nMaxsize=" + (layout.version == 1 ? "268966912" : "2147483647") + "\n\n";
}
inline std::string summary(long inodes, long blocks, long first_data_zone, bool version2) {
    return summary(inodes, blocks, first_data_zone, version2 ? V2 : V1);
}

// Little-endian fields of an image's bytes, by offset.
inline std::uint32_t le16_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b.at(at) | b.at(at + 1) << 8;
}
inline std::uint32_t le32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 | std::uint32_t{b.at(at + 3)} << 24;
}

// The summary, from the image's own fields.
inline std::string summary_of(const st::MinixImage& image) {
    return std::to_string(image.ninodes) + " inodes\n" + std::to_string(image.zone_count) +
           " blocks\nFirstdatazone=" + std::to_string(image.s_firstdatazone) + " (" +
           std::to_string(image.s_firstdatazone) +
           ")\nZonesize=" + std::to_string(image.block_size) +
           "\nMaxsize=" + std::to_string(image.s_max_size) + "\n\n";
}

// What a run printed after the summary: the scan's progress reports and the count.
inline std::string after_summary(const std::string& out, const st::MinixImage& image) {
    const std::string summary = summary_of(image);
    EXPECT_TRUE(out.starts_with(summary)) << out;
    return out.starts_with(summary) ? out.substr(summary.size()) : out;
}

// The position of the first progress report in text ("N ..."), or 0.
inline unsigned first_report(const std::string& text) {
    return static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, 10));
}

// Byte ranges [first, end) that a run may write.
using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Every byte outside the ranges is as it was; the first few differences are reported.
inline void expect_untouched_outside(const std::vector<std::uint8_t>& before,
                                     const std::vector<std::uint8_t>& after,
                                     const Ranges& written) {
    ASSERT_EQ(before.size(), after.size());
    int reported = 0;
    for (std::size_t i = 0; i < before.size() && reported < 5; ++i) {
        bool allowed = false;
        for (const auto& [first, end] : written)
            allowed = allowed || (i >= first && i < end);
        if (!allowed && before[i] != after[i]) {
            ADD_FAILURE() << "byte " << i << " changed from " << int(before[i]) << " to "
                          << int(after[i]);
            ++reported;
        }
    }
}

// Fails the test unless the independent reader finds the image readable and consistent.
inline void expect_consistent(const st::MinixImage& image) {
    EXPECT_TRUE(image.readable);
    EXPECT_TRUE(image.problems.empty()) << st::describe_problems(image);
}

// Reads the image, fails the test on any inconsistency, and returns it.
inline st::MinixImage checked_image(const std::string& path) {
    st::MinixImage image = st::read_minix_image(path);
    EXPECT_TRUE(image.readable) << path;
    expect_consistent(image);
    return image;
}

// fsck.minix reads the 1024-byte-block MINIX 3 images only (it takes every
// version 3 block as 1024 bytes): a check, never a repair.
inline void expect_fsck_accepts(const std::string& image) {
    const std::string fsck = "/usr/sbin/fsck.minix";
    if (access(fsck.c_str(), X_OK) != 0) {
        std::cout << "fsck.minix is not installed: the reader alone judges " << image << "\n";
        return;
    }
    auto r = st::run(fsck, {"-f", image});
    EXPECT_TRUE(r.exited && r.status == 0) << st::describe(r);
}

// The zones the bad-block file owns, in file order; empty when it is not in use.
inline std::vector<std::uint32_t> bad_zones_of(const st::MinixImage& image) {
    const st::MinixInode& inode = image.inode(2);
    return inode.in_use() ? inode.data_zones : std::vector<std::uint32_t>{};
}

inline std::vector<std::uint32_t> zone_range(std::uint32_t first, std::uint32_t count,
                                             std::uint32_t step = 1) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t i = 0; i < count; ++i)
        out.push_back(first + i * step);
    return out;
}

inline std::string numbers_text(const std::vector<std::uint32_t>& zones) {
    std::string text;
    for (auto z : zones)
        text += std::to_string(z) + "\n";
    return text;
}

// The lines of a log that start with prefix.
inline std::vector<std::string> lines_starting(const std::vector<std::string>& lines,
                                               const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& line : lines)
        if (line.starts_with(prefix))
            out.push_back(line);
    return out;
}

// An emulated block device over an image file, and volinit run against it.
// The image is made by the caller, before the run. The mount table is hidden
// unless asked for, so a test of the device is not a test of the machine's
// mounts.
class EmulatedDisk {
  public:
    enum class Mtab { HIDDEN, REAL };
    // In a directory of its own, over its "disk.img".
    explicit EmulatedDisk(std::string node, std::map<std::string, std::string> params = {},
                          Mtab mtab = Mtab::HIDDEN)
        : own_(std::make_unique<st::TempDir>()),
          node(std::move(node)),
          image(own_->file("disk.img")),
          emu(own_->path()) {
        configure(std::move(params), mtab);
    }
    // In the caller's directory, over the caller's image.
    EmulatedDisk(const st::TempDir& dir, std::string node, std::string image,
                 std::map<std::string, std::string> params = {}, Mtab mtab = Mtab::HIDDEN)
        : node(std::move(node)), image(std::move(image)), emu(dir.path()) {
        configure(std::move(params), mtab);
    }

    st::ProcessResult run(const std::vector<std::string>& args) const {
        return run_volinit(args, emu.env());
    }
    std::vector<std::string> log_lines(const std::string& prefix = "") const {
        return lines_starting(emu.log_lines(), prefix);
    }
    // The writes asked of the device, as the log has them:
    // "write NODE offset=N count=N" (a failure is logged on a line of its own).
    std::vector<std::string> writes() const { return log_lines("write " + node + " offset="); }

  private:
    void configure(std::map<std::string, std::string> params, Mtab mtab) {
        if (mtab == Mtab::HIDDEN)
            emu.add_line("mtab none");
        params["image"] = image;
        emu.add_device(node, "block", params);
    }
    std::unique_ptr<st::TempDir> own_;

  public:
    const std::string node;
    const std::string image;
    st::Emulation emu;
};

// volinit run in a locale compiled for the test, with a catalogue tree bound
// over /usr/share/locale (where volinit looks) inside a private mount
// namespace: the system's own files are never touched.
class CatalogueRun {
  public:
    // Compiles the locale ("de_DE") into a temporary directory.
    explicit CatalogueRun(const std::string& locale) : locale_(locale + ".UTF-8") {
        if (std::string why = st::private_mount_skip_reason(); !why.empty()) {
            skip_reason_ = why + " (the catalogue is mounted in a private mount namespace)";
            return;
        }
        ::mkdir(dir.file("locales").c_str(), 0755);
        std::vector<std::string> options = st::localedef_options();
        options.insert(options.end(),
                       {"-i", locale, "-f", "UTF-8", dir.file("locales/" + locale_)});
        st::ProcessResult made = st::run("/usr/bin/localedef", options);
        struct stat status {};
        if (::stat(dir.file("locales/" + locale_ + "/LC_MESSAGES").c_str(), &status) != 0)
            failure_ = "localedef could not build " + locale_ + ": " + st::describe(made);
    }
    // Why the runs cannot be made on this machine (a skip), or "".
    const std::string& skip_reason() const { return skip_reason_; }
    // Why setting up failed (a failure), or "".
    const std::string& failure() const { return failure_; }

    // Compiles po text into a catalogue tree of its own for language lang;
    // returns the tree, or "" with failure() set.
    std::string catalogue(const std::string& name, const std::string& lang, const std::string& po) {
        const std::string tree = dir.file(name);
        const std::string messages = tree + "/" + lang + "/LC_MESSAGES";
        st::run("/bin/mkdir", {"-p", messages});
        st::write_file(dir.file(name + ".po"), po);
        st::ProcessResult built =
            st::run("/usr/bin/msgfmt",
                    {"--check-format", "-o", messages + "/sysforge.mo", dir.file(name + ".po")});
        if (!built.exited || built.status != 0) {
            failure_ = "cannot build the catalogue " + name + ": " + st::describe(built);
            return "";
        }
        return tree;
    }

    st::ProcessResult run(const std::string& tree, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env = {}) const {
        st::ProcessOptions o;
        o.program = "/usr/bin/unshare";
        o.argv = {"unshare",
                  "--mount",
                  "--propagation",
                  "private",
                  "/bin/bash",
                  "-c",
                  "mount --bind \"$0\" /usr/share/locale && exec -a volinit \"$@\"",
                  tree};
        for (const auto& word : st::target_command(st::volinit_path(), "volinit"))
            o.argv.push_back(word);
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.env = env;
        // The locale is built for volinit's processor: under user-mode
        // emulation the shell on the way, the build machine's, is not given it.
        if (st::user_mode_emulator().empty()) {
            o.env["LC_ALL"] = locale_;
            o.env["LOCPATH"] = dir.file("locales");
        } else {
            o.env["QEMU_SET_ENV"] = "LC_ALL=" + locale_ + ",LOCPATH=" + dir.file("locales");
        }
        o.cwd = dir.path();
        return st::run_process(o);
    }

    st::TempDir dir;

  private:
    std::string locale_;
    std::string skip_reason_;
    std::string failure_;
};

// A state planned as the road has it before the first zone is taken.
inline volinit::Settings settings_for(std::int32_t blocks, const volinit::Layout& layout,
                                      std::int32_t inodes = 0) {
    volinit::Settings s;
    s.block_count = blocks;
    s.layout = &layout;
    if (layout.name_length != 0)
        s.name_length = layout.name_length;
    s.requested_inodes = inodes;
    s.device_name = "test.img";
    return s;
}

struct Planned {
    volinit::Volinit v;
    std::string summary;
    Planned(std::int32_t blocks, const volinit::Layout& layout, std::int32_t inodes = 0)
        : v(settings_for(blocks, layout, inodes)) {
        ::testing::internal::CaptureStdout();
        volinit::plan_layout(v.settings, v.tables);
        summary = ::testing::internal::GetCapturedStdout();
    }
    Planned(std::int32_t blocks, bool version2, std::int32_t inodes = 0)
        : Planned(blocks, version2 ? volinit::LAYOUT_V2 : volinit::LAYOUT_V1, inodes) {}
    std::uint32_t take() { return volinit::next_free_zone(v.settings, v.tables, v.allocator); }
    void commit() { volinit::commit_allocated_zones(v.allocator, v.tables); }
    // The superblock's bytes as write_tables encodes them.
    volinit::SuperBlockBytes super_bytes() const {
        volinit::SuperBlockBytes image;
        v.settings.layout->encode_superblock(v.settings, v.tables, image);
        return image;
    }
    // The same, read as the version 1 and 2 record.
    volinit::SuperBlock super() const {
        volinit::SuperBlock s;
        const volinit::SuperBlockBytes image = super_bytes();
        std::memcpy(&s, image.data(), sizeof s);
        return s;
    }
};

}  // namespace volinit_tests
