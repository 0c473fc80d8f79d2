// SPDX-License-Identifier: GPL-2.0-or-later
#include "earlier_contents.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <regex>

#include "build_paths.h"
#include "devices.h"
#include "files.h"
#include "process.h"

namespace earlier_contents {

namespace st = sysforge::testing;

namespace {

// Puts a chosen earlier filesystem, volume or partition table on an image file, and reads back the
// marks wipefs finds there. A table row either names a tool, which run_tool starts with the image
// in place of "@", or has no tool and is sent by name to a maker written out here. Failures travel
// as text: an empty string is success, and the separate missing flag tells a machine that lacks
// something from a tool that went wrong. plant_earlier_content turns that pair into a skip or a
// failed assertion.
constexpr std::uint64_t MiB = 1024 * 1024;

// Where Debian puts the tools; the tests' environment may not have sbin on PATH.
std::optional<std::string> find_tool(const std::string& name) {
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        std::string path = std::string(dir) + "/" + name;
        if (::access(path.c_str(), X_OK) == 0)
            return path;
    }
    return std::nullopt;
}

// Runs the tool with "@" in args standing for the image. Empty on success.
std::string run_tool(const std::string& tool, std::vector<std::string> args,
                     const std::string& image, bool* missing, const std::string& input = "") {
    auto path = find_tool(tool);
    if (!path) {
        *missing = true;
        return tool + " is not installed";
    }
    for (auto& a : args)
        if (a == "@")
            a = image;
    // mkfs.nilfs2 will not start without the mount table.
    if (tool == "mkfs.nilfs2") {
        if (std::string why = st::mount_table_skip_reason(); !why.empty()) {
            *missing = true;
            return tool + " cannot run: " + why;
        }
    }
    st::ProcessOptions o;
    o.program = *path;
    o.argv = {tool};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.input = input;
    o.env["LVM_SUPPRESS_FD_WARNINGS"] = "1";
    st::ProcessResult r = st::run_process(o);
    if (r.exited && r.status == 0)
        return "";
    return tool + " failed: " + st::describe(r);
}

std::string make_iso(const std::string& image, const std::string& work_dir, bool* missing) {
    const std::string tree = work_dir + "/iso-tree";
    ::mkdir(tree.c_str(), 0755);
    st::write_file(tree + "/README", "an earlier disc image\n");
    // The size has to be read before xorriso replaces the file, or there is nothing to restore it
    // from.
    struct stat st {};
    ::stat(image.c_str(), &st);
    // xorriso writes the image anew; it gets its size back afterwards.
    std::string why =
        run_tool("xorriso", {"-as", "mkisofs", "-quiet", "-o", "@", tree}, image, missing);
    if (!why.empty())
        return why;
    // truncate pads with zeros when the new image is shorter than the recorded size and cuts it
    // when it is longer.
    if (::truncate(image.c_str(), st.st_size) != 0)
        return "cannot give the iso image its size back";
    return "";
}

std::string make_lvm(const std::string& image, bool* missing) {
    if (std::string why = st::root_skip_reason(); !why.empty()) {
        *missing = true;
        return why;
    }
    // Looked up before attaching, so that no loop device is set up for a tool that is not there.
    if (!find_tool("pvcreate")) {
        *missing = true;
        return "pvcreate is not installed";
    }
    std::string why;
    // The loop device stays in scope until run_tool has returned, so pvcreate works on a live
    // device. Its path goes into the arguments directly, which is why they hold no "@".
    auto loop = st::LoopDevice::attach(image, &why);
    if (!loop) {
        *missing = true;
        return why;
    }
    // No devices file and no hints: the physical volume is recorded nowhere
    // but on the image.
    return run_tool(
        "pvcreate",
        {"-q", "-y", "--devicesfile", "", "--config", "devices { hints = \"none\" }", loop->path()},
        image, missing);
}

}  // namespace

const std::vector<EarlierContent>& earlier_contents() {
    // Built once, at the first call, so references into it stay valid for later callers. A row
    // that stops after the type has a null tool and needs a branch of its own in
    // make_earlier_content.
    static const std::vector<EarlierContent> table = {
        {"ext4", 160 * MiB, "ext4", "mkfs.ext4", {"-q", "-F", "@"}},
        {"btrfs", 160 * MiB, "btrfs", "mkfs.btrfs", {"-q", "-f", "@"}},
        // mkfs.xfs makes nothing smaller than 300 MB.
        {"xfs", 320 * MiB, "xfs", "mkfs.xfs", {"-q", "-f", "@"}},
        {"vfat", 160 * MiB, "vfat", "mkfs.vfat", {"@"}},
        {"exfat", 160 * MiB, "exfat", "mkfs.exfat", {"@"}},
        {"ntfs", 160 * MiB, "ntfs", "mkntfs", {"-q", "-F", "-f", "@"}},
        {"f2fs", 160 * MiB, "f2fs", "mkfs.f2fs", {"-q", "-f", "@"}},
        {"jfs", 160 * MiB, "jfs", "mkfs.jfs", {"-q", "@"}},
        {"nilfs2", 160 * MiB, "nilfs2", "mkfs.nilfs2", {"-q", "-f", "@"}},
        {"reiserfs", 160 * MiB, "reiserfs", "mkfs.reiserfs", {"-q", "-f", "@"}},
        {"udf", 160 * MiB, "udf", "mkudffs", {"@"}},
        {"iso9660", 160 * MiB, "iso9660"},
        {"swap", 160 * MiB, "swap", "mkswap", {"@"}},
        // A cheap key derivation: the header is what matters, not its strength.
        {"luks",
         160 * MiB,
         "crypto_LUKS",
         "cryptsetup",
         {"luksFormat", "-q", "--pbkdf", "pbkdf2", "--pbkdf-force-iterations", "1000", "@", "-"},
         "passphrase"},
        // Fixed identifiers, so that two tables made alike are alike to the byte.
        {"dos", 160 * MiB, "dos", "sfdisk", {"-q", "@"}, "label: dos\nlabel-id: 0x5a5a0001\n,,L\n"},
        {"gpt",
         160 * MiB,
         "gpt",
         "sfdisk",
         {"-q", "@"},
         "label: gpt\nlabel-id: 5A5A0001-0000-4000-8000-000000000001\n"
         "type=L, uuid=5A5A0002-0000-4000-8000-000000000002\n"},
        {"lvm", 160 * MiB, "LVM2_member"},
        {"minix", 160 * MiB, "minix"},  // an earlier run of volinit
    };
    return table;
}

const EarlierContent& earlier_content(const std::string& name) {
    for (const auto& c : earlier_contents())
        if (c.name == name)
            return c;
    // An unknown name is a mistake in the calling test, and there is no row to return a reference
    // to, so the whole test program ends.
    std::abort();
}

std::string make_earlier_content(const EarlierContent& content, const std::string& image,
                                 const std::string& work_dir, bool* missing) {
    *missing = false;
    // A std::string makes the comparisons below compare text; two const char* would compare
    // addresses.
    const std::string name = content.name;
    if (content.tool != nullptr)
        return run_tool(content.tool, content.args, image, missing, content.input);
    if (name == "iso9660")
        return make_iso(image, work_dir, missing);
    if (name == "lvm")
        return make_lvm(image, missing);
    if (name == "minix") {
        st::ProcessOptions o;
        o.program = st::volinit_path();
        o.argv = {"volinit", "-v", image};
        st::ProcessResult r = st::run_process(o);
        return r.exited && r.status == 0 ? "" : "volinit failed: " + st::describe(r);
    }
    // Reached by a row with neither a tool nor a branch above; missing stays false, so it counts
    // as a failure and not as a skip.
    return "no maker for " + name;
}

void plant_earlier_content(const std::string& name, const std::string& image,
                           const std::string& work_dir) {
    bool missing = false;
    const std::string why = make_earlier_content(earlier_content(name), image, work_dir, &missing);
    // Tested before the text, because a skip also comes with a non-empty reason.
    if (missing)
        GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
}

// An image without marks and a failed run can both give an empty list, so only *failure tells them
// apart. It is written on failure alone: pass in an empty string.
std::vector<Mark> marks_on(const std::string& image, std::string* failure) {
    std::vector<Mark> marks;
    auto wipefs = find_tool("wipefs");
    if (!wipefs) {
        *failure = "wipefs is not installed";
        return marks;
    }
    // --force: an image file is not a whole disk, and wipefs passes over a
    // partition table there without it.
    st::ProcessOptions o;
    o.program = *wipefs;
    o.argv = {"wipefs", "--all", "--no-act", "--force", image};
    st::ProcessResult r = st::run_process(o);
    if (!r.exited || r.status != 0) {
        *failure = "wipefs failed: " + st::describe(r);
        return marks;
    }
    // With --no-act wipefs still words its report as if it had erased. "a.img: 2 bytes were erased
    // at offset 0x00000438 (ext4): 53 ef" gives length 2, offset 0x438 (1080) and type ext4.
    static const std::regex line(
        R"(^.*: ([0-9]+) bytes? (?:was|were) erased at offset 0x([0-9a-f]+) \(([^)]+)\): .*$)");
    std::size_t start = 0;
    while (start < r.out.size()) {
        std::size_t end = r.out.find('\n', start);
        // A last line without a newline ends at the end of the output; start then passes the size
        // and the loop stops.
        if (end == std::string::npos)
            end = r.out.size();
        const std::string text = r.out.substr(start, end - start);
        start = end + 1;
        std::smatch m;
        // One unknown line fails the whole call, so that a mark is not silently lost. The marks
        // read so far are still returned.
        if (!std::regex_match(text, m, line)) {
            *failure = "wipefs said something else: " + text;
            return marks;
        }
        // The groups come as length, offset, type, while Mark wants type, offset, length. The
        // offset is hexadecimal and the length decimal.
        marks.push_back(
            {m[3].str(), std::stoull(m[2].str(), nullptr, 16), std::stoull(m[1].str())});
    }
    return marks;
}

}  // namespace earlier_contents
