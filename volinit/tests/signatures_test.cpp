// SPDX-License-Identifier: GPL-2.0-or-later
// After volinit the system sees a MINIX filesystem and nothing else. Each
// earlier content is made by its own tool on an image file; volinit then
// writes a filesystem over it in five ways (version 1 at its default size,
// version 2 over the whole target, 1440 blocks on the larger target, MINIX 3
// of 1024- and of 4096-byte blocks), and wipefs and blkid, which judge by
// libblkid as udev and mount do, must find only the minix signature (none at
// all for the 4096-byte blocks, which libblkid does not recognise), while
// every byte outside the marks wipefs listed and the areas the filesystem
// wrote is as it was.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "devices.h"
#include "earlier_contents.h"
#include "emulation.h"
#include "files.h"
#include "process.h"
#include "volinit_support.h"

namespace {

using namespace volinit_tests;
namespace ec = earlier_contents;

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;
// Only the ends of an image hold data before the tool runs, where the marks
// and the reads that look for them lie; the middle stays a hole, so the table
// costs little disk.
constexpr std::uint64_t PATTERN_BYTES = 4 * MiB;

int open_or_die(const std::string& path, int flags) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0)
        ADD_FAILURE() << "cannot open " << path << ": " << std::strerror(errno);
    return fd;
}

// The position-dependent pattern over the first and last PATTERN_BYTES.
void make_patterned_ends(const std::string& path, std::uint64_t size) {
    st::make_image(path, size);
    int fd = open_or_die(path, O_WRONLY);
    std::vector<std::uint8_t> chunk(MiB);
    for (std::uint64_t base : {std::uint64_t{0}, size - PATTERN_BYTES})
        for (std::uint64_t at = base; at < base + PATTERN_BYTES; at += MiB) {
            for (std::size_t i = 0; i < MiB; ++i)
                chunk[i] = st::pattern_byte(at + i);
            ASSERT_EQ(::pwrite(fd, chunk.data(), MiB, static_cast<off_t>(at)),
                      static_cast<ssize_t>(MiB));
        }
    ::close(fd);
}

// A copy that keeps the holes of the original.
void sparse_copy(const std::string& from, const std::string& to) {
    int in = open_or_die(from, O_RDONLY);
    int out = open_or_die(to, O_WRONLY | O_CREAT | O_TRUNC);
    const off_t size = ::lseek(in, 0, SEEK_END);
    ASSERT_EQ(::ftruncate(out, size), 0);
    std::vector<std::uint8_t> chunk(MiB);
    const std::vector<std::uint8_t> zeros(MiB);
    for (off_t at = 0; at < size; at += static_cast<off_t>(MiB)) {
        ssize_t got = ::pread(in, chunk.data(), MiB, at);
        ASSERT_GT(got, 0);
        const auto n = static_cast<std::size_t>(got);
        if (std::memcmp(chunk.data(), zeros.data(), n) != 0) {
            ASSERT_EQ(::pwrite(out, chunk.data(), n, at), got);
        }
    }
    ::close(in);
    ::close(out);
}

struct Range {
    std::uint64_t first, end;
};

// Every byte of after is that of before, except in the written ranges (which
// may hold anything) and in the erased ranges outside them (which are zero).
void expect_only_marks_and_filesystem_changed(const std::string& before_path,
                                              const std::string& after_path,
                                              const std::vector<Range>& written,
                                              const std::vector<Range>& erased) {
    int before = open_or_die(before_path, O_RDONLY);
    int after = open_or_die(after_path, O_RDONLY);
    const off_t size = ::lseek(before, 0, SEEK_END);
    ASSERT_EQ(::lseek(after, 0, SEEK_END), size);
    std::vector<std::uint8_t> expected(MiB), actual(MiB);
    int reported = 0;
    for (std::uint64_t base = 0; base < static_cast<std::uint64_t>(size); base += MiB) {
        const auto n = static_cast<std::size_t>(
            std::min<std::uint64_t>(MiB, static_cast<std::uint64_t>(size) - base));
        ASSERT_EQ(::pread(before, expected.data(), n, static_cast<off_t>(base)),
                  static_cast<ssize_t>(n));
        ASSERT_EQ(::pread(after, actual.data(), n, static_cast<off_t>(base)),
                  static_cast<ssize_t>(n));
        auto apply = [&](const std::vector<Range>& ranges, bool from_actual) {
            for (const Range& r : ranges) {
                const std::uint64_t first = std::max(r.first, base),
                                    end = std::min(r.end, base + n);
                if (first >= end)
                    continue;
                // Within this chunk, so it fits a size_t on 32-bit targets too.
                const auto length = static_cast<std::size_t>(end - first);
                std::uint8_t* to = expected.data() + (first - base);
                if (from_actual)
                    std::memcpy(to, actual.data() + (first - base), length);
                else
                    std::memset(to, 0, length);
            }
        };
        apply(erased, false);
        apply(written, true);
        if (std::memcmp(expected.data(), actual.data(), n) == 0)
            continue;
        for (std::size_t i = 0; i < n && reported < 5; ++i)
            if (expected[i] != actual[i]) {
                ADD_FAILURE() << "byte 0x" << std::hex << base + i << " is " << int(actual[i])
                              << ", not " << int(expected[i]);
                ++reported;
            }
    }
    ::close(before);
    ::close(after);
}

std::string hex(std::uint64_t n) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(n));
    return text;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        out.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

// What blkid -p, the judge of udev and mount, makes of the image: minix, or
// (seeing is false) nothing at all.
void expect_blkid_sees_only_minix(const std::string& image, bool seeing = true) {
    st::ProcessOptions o;
    o.program = "/sbin/blkid";
    o.argv = {"blkid", "-p", "-o", "export", image};
    st::ProcessResult r = st::run_process(o);
    if (!seeing) {
        EXPECT_EQ(r.out.find("TYPE="), std::string::npos) << r.out;
        return;
    }
    EXPECT_TRUE(r.exited && r.status == 0) << st::describe(r);
    EXPECT_NE(r.out.find("\nTYPE=minix\n"), std::string::npos) << r.out;
}

struct Variant {
    const char* name;
    std::vector<std::string> options;  // before the image
    std::string blocks;                // after it; empty: the whole target
    std::uint32_t block = 1024;        // the filesystem's block size
    std::vector<ec::Mark> left = {{"minix", 0x410, 2}};
};

const Variant VARIANTS[] = {
    {"version 1 at its default size", {}, ""},
    {"version 2 over the whole target", {"-v"}, ""},
    {"1440 blocks on the larger target", {}, "1440"},
    // Its magic lies at byte 24 of the superblock.
    {"MINIX 3 over the whole target", {"-3"}, "", 1024, {{"minix", 0x418, 2}}},
    // libblkid (2.38) counts a MINIX 3 map block as 8192 bits whatever the
    // block size, so it takes this filesystem for none: nothing at all is
    // left to see. Block 1 and the rest of block 0 are not the filesystem's.
    {"MINIX 3 of 4096-byte blocks", {"-3", "-B", "4096"}, "", 4096, {}},
};

// The layouts over a copy of original each: volinit names every mark
// wipefs listed, and afterwards only the minix signature is left, and every
// byte outside those marks and what the filesystem wrote is as it was.
void expect_only_minix_after_each_layout(const std::string& original, std::uint64_t size,
                                         const std::vector<ec::Mark>& marks,
                                         const st::TempDir& dir) {
    const std::string image = dir.file("target.img");
    std::vector<std::string> expected_marks;
    std::vector<Range> erased;
    for (const ec::Mark& m : marks) {
        // The superblock of an earlier MINIX filesystem is where ours goes.
        expected_marks.push_back(m.type == "minix"
                                     ? "volinit: replaced the earlier minix filesystem on " + image
                                     : "volinit: erased the " + m.type + " signature at offset " +
                                           hex(m.offset));
        erased.push_back({m.offset, m.offset + m.length});
    }

    for (const Variant& variant : VARIANTS) {
        SCOPED_TRACE(variant.name);
        std::vector<std::string> expected_err = expected_marks;
        // Version 1 over the whole of a larger target says what it leaves.
        if (variant.options.empty() && variant.blocks.empty() && size / KiB > 65535)
            expected_err.push_back("volinit: the filesystem has 65535 of the " +
                                   std::to_string(size / KiB) + " blocks of " + image +
                                   ", the most version 1 holds; options that use them all: -v, -3");
        std::sort(expected_err.begin(), expected_err.end());
        sparse_copy(original, image);
        std::vector<std::string> args = variant.options;
        args.push_back(image);
        if (!variant.blocks.empty())
            args.push_back(variant.blocks);
        st::ProcessResult r = run_volinit(args);
        ASSERT_TRUE(r.exited && r.status == 0) << st::describe(r);

        // One line per mark, in the order of their offsets.
        std::vector<std::string> err = lines_of(r.err);
        std::uint64_t last = 0;
        for (const std::string& line : err) {
            if (line.find(" signature at offset 0x") == std::string::npos)
                continue;
            const auto at = line.rfind(" 0x");
            const std::uint64_t offset = std::stoull(line.substr(at + 3), nullptr, 16);
            EXPECT_GE(offset, last) << r.err;
            last = offset;
        }
        std::sort(err.begin(), err.end());
        EXPECT_EQ(err, expected_err) << r.err;

        std::string failure;
        const std::vector<ec::Mark> left = ec::marks_on(image, &failure);
        ASSERT_EQ(failure, "");
        EXPECT_EQ(left, variant.left);
        expect_blkid_sees_only_minix(image, !variant.left.empty());

        const st::MinixImage fs = st::read_minix_image(image);
        expect_consistent(fs);
        const std::uint64_t bs = variant.block;
        const std::uint32_t zones =
            variant.blocks.empty()
                ? static_cast<std::uint32_t>(variant.options.empty()
                                                 ? std::min<std::uint64_t>(size / KiB, 65535)
                                                 : size / bs)
                : 1440;
        EXPECT_EQ(fs.zone_count, zones);
        EXPECT_EQ(fs.block_size, bs);
        const std::uint64_t root = std::uint64_t{fs.inode(1).zone[0]} * bs;
        // The boot block, the superblock at byte 1024, the maps and the inode
        // table from block 2, the root directory.
        const std::vector<Range> written = {{0, 512},
                                            {KiB, 2 * KiB},
                                            {2 * bs, std::uint64_t{fs.s_firstdatazone} * bs},
                                            {root, root + bs}};
        expect_only_marks_and_filesystem_changed(original, image, written, erased);
    }
}

struct Row {
    const char* name;  // an earlier content, or "nothing"
};

class EarlierContent : public ::testing::TestWithParam<Row> {};

TEST_P(EarlierContent, LeavesOnlyTheMinixSignature) {
    const std::string name = GetParam().name;
    st::TempDir dir;
    const std::string original = dir.file("original.img");
    std::vector<ec::Mark> marks;
    std::uint64_t size = 160 * MiB;
    if (name != "nothing") {
        const ec::EarlierContent& content = ec::earlier_content(name);
        size = content.bytes;
        make_patterned_ends(original, size);
        ec::plant_earlier_content(name, original, dir.path());
        if (IsSkipped() || HasFailure())
            return;
        std::string failure;
        marks = ec::marks_on(original, &failure);
        ASSERT_EQ(failure, "");
        // The fixture holds what it should, or the rest would prove nothing.
        ASSERT_TRUE(std::any_of(marks.begin(), marks.end(),
                                [&](const ec::Mark& m) { return m.type == content.type; }))
            << "no " << content.type << " signature on the image";
    } else {
        make_patterned_ends(original, size);
    }
    expect_only_minix_after_each_layout(original, size, marks, dir);
}

std::vector<Row> rows() {
    std::vector<Row> out{{"nothing"}};
    for (const auto& c : ec::earlier_contents())
        out.push_back({c.name});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Table, EarlierContent, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return std::string(info.param.name); });

// A mark in a block the list names bad is not written: the block belongs to
// the bad-block file, and the run says that the mark is left.
TEST(EarlierSignatures, OneInABadBlockIsLeftAndNamed) {
    st::TempDir dir;
    const std::string image = dir.file("disk.img");
    st::make_pattern_image(image, 2 * MiB);
    ec::plant_earlier_content("iso9660", image, dir.path());
    if (IsSkipped() || HasFailure())
        return;
    const auto before = st::read_bytes(image);
    st::write_file(dir.file("list"), "32\n");  // 0x8001, where the volume descriptor says CD001
    st::ProcessResult r = run_volinit({"-l", dir.file("list"), image, "1440"});
    ASSERT_TRUE(r.exited && r.status == 0) << st::describe(r);
    EXPECT_EQ(r.out, summary(480, 1440, 19, false) + "one bad block\n");
    EXPECT_EQ(r.err,
              "volinit: the iso9660 signature at offset 0x8001 lies in a bad block and is left "
              "as it is\n");
    const auto after = st::read_bytes(image);
    EXPECT_TRUE(
        std::equal(before.begin() + 32 * KiB, before.begin() + 33 * KiB, after.begin() + 32 * KiB));
    EXPECT_EQ(bad_zones_of(checked_image(image)), std::vector<std::uint32_t>{32});
}

// Through a real block device: the backup GPT header in the device's last
// sector, far beyond a 1440-block filesystem, is found and erased there.
TEST(EarlierSignatures, OnALoopDeviceTheBackupGptBeyondTheFilesystemIsErased) {
    if (std::string why = st::root_skip_reason(); !why.empty())
        GTEST_SKIP() << why;
    st::TempDir dir;
    const std::string image = dir.file("disk.img");
    make_patterned_ends(image, 16 * MiB);
    ec::plant_earlier_content("gpt", image, dir.path());
    if (IsSkipped() || HasFailure())
        return;
    std::string why;
    const std::string original = dir.file("original.img");
    sparse_copy(image, original);
    auto loop = st::LoopDevice::attach(image, &why);
    if (!loop)
        GTEST_SKIP() << why;
    st::ProcessResult r = run_volinit({loop->path(), "1440"});
    SKIP_IF_REFUSED_FOR_ANOTHER_LOOP_DEVICE(r, loop->path());
    ASSERT_TRUE(r.exited && r.status == 0) << st::describe(r);
    const std::string last = hex(16 * MiB - 512);
    EXPECT_EQ(r.err,
              "volinit: erased the PMBR signature at offset 0x1fe\n"
              "volinit: erased the gpt signature at offset 0x200\n"
              "volinit: erased the gpt signature at offset " +
                  last + "\n");
    std::string failure;
    EXPECT_EQ(ec::marks_on(image, &failure), (std::vector<ec::Mark>{{"minix", 0x410, 2}}));
    EXPECT_EQ(failure, "");
    expect_only_marks_and_filesystem_changed(
        original, image, {{0, 512}, {KiB, 19 * KiB}, {19 * KiB, 20 * KiB}},
        {{0x1fe, 0x200}, {0x200, 0x208}, {16 * MiB - 512, 16 * MiB - 504}});
}

}  // namespace

// A block the search for earlier signatures must read and cannot: without a
// word about bad blocks that is a check that cannot be made, and the run is
// refused with nothing written; with -c or -l bad blocks are expected, and the
// search passes over it and says so.
TEST(EarlierSignatures, AnUnreadableBlockInTheSearchRefusesUnlessBadBlocksAreExpected) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        int status;
        std::string err;
    };
    const std::string refusal =
        "volinit: cannot look for earlier signatures on /dev/sdx (Input/output error); will not "
        "make a filesystem here!\n";
    const std::string passed_over =
        "volinit: some blocks of /dev/sdx could not be read in the search for earlier "
        "signatures; any signature in them is left as it is\n";
    const Case cases[] = {
        {"no check", {}, 8, refusal},
        {"scan", {"-c"}, 0, passed_over},
        {"list", {"-l", "@LIST@"}, 0, passed_over},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        st::TempDir dir;
        const std::string image = dir.file("disk.img");
        st::make_pattern_image(image, 1440 * KiB);
        const auto before = st::read_bytes(image);
        st::write_file(dir.file("list"), "1439\n");
        st::Emulation emu(dir.path());
        emu.add_line("mtab none");
        // The last block: the search reads the device's last sectors.
        emu.add_device("/dev/sdx", "block", {{"image", image}, {"bad_blocks", "1439"}});
        std::vector<std::string> args;
        for (const std::string& o : c.options)
            args.push_back(o == "@LIST@" ? dir.file("list") : o);
        args.push_back("/dev/sdx");
        st::ProcessResult r = run_volinit(args, emu.env());
        EXPECT_TRUE(r.exited) << st::describe(r);
        EXPECT_EQ(r.status, c.status) << st::describe(r);
        EXPECT_EQ(r.err, c.err);
        if (c.status != 0) {
            EXPECT_EQ(r.out, summary(480, 1440, 19, false));
            for (const auto& line : emu.log_lines())
                EXPECT_FALSE(line.starts_with("write ")) << line;
            EXPECT_TRUE(st::read_bytes(image) == before) << "the image changed";
        } else {
            EXPECT_EQ(r.out, summary(480, 1440, 19, false) + "one bad block\n");
            EXPECT_EQ(bad_zones_of(checked_image(image)), std::vector<std::uint32_t>{1439});
        }
    }
}

// RAID members: the md driver makes them, in the kernel that the kernel check
// boots under qemu (this machine's own kernel may have no md), with Debian's
// mdadm. Metadata 0.90 and 1.0 lie at the end of a member, where a later boot
// would assemble the old array over the new filesystem.
TEST(EarlierSignatures, RaidMembersOfEveryMetadataLeaveNothingBehind) {
    if (std::string why = st::root_skip_reason(); !why.empty())
        GTEST_SKIP() << why;
    st::TempDir dir;
    const std::uint64_t size = 160 * MiB;
    const char* const metadata[] = {"0.90", "1.0", "1.2"};
    std::vector<std::string> args = {st::source_dir() + "/kernelcheck/raid-members",
                                     dir.file("machine")};
    for (const char* m : metadata) {
        for (const char* member : {"a", "b"}) {
            const std::string image = dir.file(std::string(m) + member + ".img");
            make_patterned_ends(image, size);
            if (member == std::string("a"))
                args.push_back(m);
            args.push_back(image);
        }
    }
    st::ProcessOptions o;
    o.program = "/usr/bin/python3";
    o.argv = {"python3"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.timeout_seconds = 600;
    st::ProcessResult made = st::run_process(o);
    if (made.exited && made.status == 77)
        GTEST_SKIP() << made.out;
    ASSERT_TRUE(made.exited && made.status == 0) << st::describe(made);

    for (const char* m : metadata) {
        SCOPED_TRACE(std::string("metadata ") + m);
        const std::string member = dir.file(std::string(m) + "a.img");
        std::string failure;
        const std::vector<ec::Mark> marks = ec::marks_on(member, &failure);
        ASSERT_EQ(failure, "");
        ASSERT_TRUE(std::any_of(marks.begin(), marks.end(), [](const ec::Mark& mark) {
            return mark.type == "linux_raid_member";
        })) << "mdadm left no member superblock";
        expect_only_minix_after_each_layout(member, size, marks, dir);
    }
}

namespace {

// Where a mark meets an area the filesystem writes: only the mark's bytes
// outside what the filesystem wrote are cleared, to the byte, whichever side
// of the edge the mark begins on. In-process, over a patterned image: the
// tables and the root's zone are written, the mark is placed by hand, and the
// bytes after the erase are compared with what the writes left and the mark's
// bytes outside the written areas (given here by their offsets, not asked of
// volinit) cleared.
TEST(EarlierSignatures, AMarkAcrossTheEdgeOfAWrittenAreaIsErasedToTheByte) {
    struct Case {
        const char* name;
        const volinit::Layout* layout;
        std::uint64_t offset, length;  // the mark; 0 offset from the end stands for none
        std::uint32_t bad_zone = 0;    // one bad zone, or none
    };
    // 1440 blocks: the first data zone is 19 in version 1 and 34 in version 2;
    // 100 blocks of 4096 bytes: 5.
    const Case cases[] = {
        {"v1 across the end of the boot block", &volinit::LAYOUT_V1, 508, 8},
        {"v1 up to the superblock", &volinit::LAYOUT_V1, 1020, 8},
        {"v1 from the end of the root's zone", &volinit::LAYOUT_V1, 20 * KiB - 4, 8},
        {"v1 up to a bad zone", &volinit::LAYOUT_V1, 30 * KiB - 4, 8, 30},
        {"v2 from the end of the root's zone", &volinit::LAYOUT_V2, 35 * KiB - 4, 8},
        {"v2 across the end of the filesystem", &volinit::LAYOUT_V2, 1440 * KiB - 4, 8},
        // Blocks of 4096 bytes: the rest of block 0 past the superblock and
        // block 1 are not the filesystem's; the maps begin at block 2.
        {"4096 from the end of the superblock", &volinit::LAYOUT_V3_4096, 2044, 8},
        {"4096 inside block 1", &volinit::LAYOUT_V3_4096, 4096 + 100, 16},
        {"4096 up to the inode map", &volinit::LAYOUT_V3_4096, 2 * 4096 - 4, 8},
        {"4096 from the end of the root's zone", &volinit::LAYOUT_V3_4096, 6 * 4096 - 4, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t bs = c.layout->block_size;
        const std::int32_t blocks = c.layout == &volinit::LAYOUT_V3_4096 ? 100 : 1440;
        st::TempDir dir;
        const std::string image = dir.file("disk.img");
        // A little past the filesystem too, where nothing is written.
        st::make_pattern_image(image, blocks * bs + 8 * KiB);
        Planned p(blocks, *c.layout);
        volinit::Volinit& v = p.v;
        v.target.fd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(v.target.fd, 0);
        if (c.bad_zone != 0)
            volinit::mark_bad_zone(v.settings, v.tables, c.bad_zone);
        volinit::fill_root_block(v.settings, v.tables);
        v.settings.layout->build_root_inode(v);
        v.settings.layout->build_bad_block_inode(v);
        volinit::commit_allocated_zones(v.allocator, v.tables);
        volinit::write_tables(v.settings, v.target, v.tables);
        const std::vector<std::uint8_t> written_bytes = st::read_bytes(image);
        v.signatures.found = {{"test", c.offset, c.length, false}};
        volinit::erase_signatures(v);
        ::close(v.target.fd);

        const std::uint64_t first = v.tables.figures.firstdatazone;
        const std::uint64_t root = v.allocator.zones[0];
        const Ranges written = {
            {0, 512}, {KiB, 2 * KiB}, {2 * bs, first * bs}, {root * bs, (root + 1) * bs}};
        std::vector<std::uint8_t> expected = written_bytes;
        for (std::uint64_t at = c.offset; at < c.offset + c.length; ++at) {
            bool in_written = false;
            for (const auto& [from, end] : written)
                in_written = in_written || (at >= from && at < end);
            const bool in_bad_zone = c.bad_zone != 0 && at / bs == c.bad_zone;
            if (!in_written && !in_bad_zone)
                expected[static_cast<std::size_t>(at)] = 0;
        }
        // The fixture places the mark across an edge: some of it is cleared, not all.
        ASSERT_NE(expected, written_bytes);
        const std::vector<std::uint8_t> after = st::read_bytes(image);
        ASSERT_EQ(after.size(), expected.size());
        for (std::uint64_t at = c.offset >= 16 ? c.offset - 16 : 0; at < c.offset + c.length + 16;
             ++at)
            EXPECT_EQ(int(after[static_cast<std::size_t>(at)]),
                      int(expected[static_cast<std::size_t>(at)]))
                << "byte " << at;
        EXPECT_TRUE(after == expected) << "a byte away from the mark changed";
        EXPECT_FALSE(v.signatures.found[0].left);
    }
}

}  // namespace
