// SPDX-License-Identifier: GPL-2.0-or-later
// volinit's command line, in-process: options and operands through the
// parser, the block count settled, and the layout planned with its in-memory
// maps. No device is opened: a count of 0, which the entry measures on the
// target, stands for a 1440-block floppy image.
//
// Input: the arguments after the program name, separated by NUL bytes.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "volinit.h"

using namespace volinit;

namespace {

constexpr std::size_t MAX_ARGS = 24;
constexpr std::int32_t MEASURED_BLOCKS = 1440;
// Above this many blocks only the figures are checked: the maps would be
// tens of megabytes for every input.
constexpr std::int32_t MAX_PLANNED_BLOCKS = 1 << 20;

bool bit(const std::uint8_t* map, std::uint64_t n) {
    return (map[n / 8] >> (n % 8)) & 1u;
}

// What the figures must satisfy whatever the command line asked.
void check_figures(const LayoutFigures& f, std::int32_t blocks, const Layout& layout) {
    const std::uint64_t bits = std::uint64_t{layout.block_size} * 8;
    check(f.ninodes <= layout.largest_inode_count);
    check(f.ninodes > 0);
    check(f.firstdatazone == 2 + f.imap_blocks + f.zmap_blocks + f.inode_blocks);
    // Bits 0 to ninodes fit the inode map.
    check(std::uint64_t{f.imap_blocks} * bits > f.ninodes);
    check(std::uint64_t{f.inode_blocks} * layout.inodes_per_block >= f.ninodes);
    check(f.inode_blocks >= 1);
    auto zones = static_cast<std::uint64_t>(blocks);
    // Bit 0 and a bit for every data zone fit the zone map.
    if (f.firstdatazone < zones)
        check(std::uint64_t{f.zmap_blocks} * bits >= zones - f.firstdatazone + 1);
    // A layout whose inode count is made to fit always leaves data zones.
    if (layout.default_inodes_made_to_fit)
        check(f.firstdatazone < zones && f.zmap_blocks >= 1);
}

// The maps as the plan leaves them: only the bits of real inodes and data zones clear.
void check_maps(const Tables& t, const Layout& layout) {
    const LayoutFigures& f = t.figures;
    const std::uint64_t bits = std::uint64_t{layout.block_size} * 8;
    std::uint64_t inode_bits = std::uint64_t{f.imap_blocks} * bits;
    for (std::uint64_t n = 0; n < inode_bits; ++n)
        check(bit(t.inode_map.get(), n) == (n == 0 || n > f.ninodes));
    std::uint64_t zone_bits = std::uint64_t{f.zmap_blocks} * bits;
    std::uint64_t first = f.firstdatazone;
    std::uint64_t zones = t.zones;
    for (std::uint64_t k = 0; k < zone_bits; ++k)
        check(bit(t.zone_map.get(), k) == (k == 0 || first + k - 1 >= zones));
    for (std::uint64_t z = first; z < zones; ++z)
        check(!zone_bit_set(t, static_cast<std::uint32_t>(z)));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // The summary goes nowhere; what matters is that planning holds together.
    quiet_target(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> words = split_words(data, size, MAX_ARGS);
    words.insert(words.begin(), "volinit");
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    Settings s;
    CommandLine verdict = parse_command_line(s, static_cast<int>(words.size()), argv.data());
    if (verdict != CommandLine::BUILD)
        return 0;
    check(s.device_name != nullptr);
    check(s.name_length == 14 || s.name_length == 30 || s.name_length == 60);
    check((s.name_length == 60) == (s.layout->name_length == 60));
    check(s.dir_entry_size() ==
          s.name_length + static_cast<std::int32_t>(s.layout->inode_number_bytes));

    const BlockCount count = settle_block_count(s, MEASURED_BLOCKS);
    check(count.largest == 0 || count.largest >= 10);
    if (count.verdict != BlockCount::BUILD)
        return 0;
    check(count.blocks >= 10 && count.blocks <= count.largest);
    // The largest count is judged with the inodes asked for, or, where the
    // default count is made to fit, with that default (an inode count asked
    // for is judged against the count itself).
    const std::int32_t judged = s.layout->default_inodes_made_to_fit ? 0 : s.requested_inodes;
    check(compute_layout(count.largest, *s.layout, judged).firstdatazone <= 65535);
    s.block_count = count.blocks;

    LayoutFigures f = compute_layout(s.block_count, *s.layout, s.requested_inodes);
    check_figures(f, s.block_count, *s.layout);
    // Every figure fits its 16-bit superblock field.
    check(f.firstdatazone <= 65535 && f.zmap_blocks <= 65535);
    if (s.block_count > MAX_PLANNED_BLOCKS)
        return 0;

    Volinit v(s);
    plan_layout(v.settings, v.tables);
    check(v.tables.figures.ninodes == f.ninodes);
    check(v.tables.figures.firstdatazone == f.firstdatazone);
    SuperBlockBytes image;
    s.layout->encode_superblock(s, v.tables, image);
    if (s.layout->inode_number_bytes == 4) {
        SuperBlockV3 super;
        std::memcpy(&super, image.data(), sizeof super);
        check(super.s_ninodes.get() == f.ninodes);
        check(super.s_firstdatazone.get() == f.firstdatazone);
        check(super.s_magic.get() == s.magic());
        check(super.s_blocksize.get() == s.layout->block_size);
    } else {
        SuperBlock super;
        std::memcpy(&super, image.data(), sizeof super);
        check(super.s_ninodes.get() == f.ninodes);
        check(super.s_firstdatazone.get() == f.firstdatazone);
        check(super.s_magic.get() == s.magic());
    }
    check_maps(v.tables, *s.layout);
    return 0;
}
