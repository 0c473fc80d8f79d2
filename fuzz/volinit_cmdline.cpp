// SPDX-License-Identifier: GPL-2.0-or-later
// volinit's command line, in-process: options and operands through the
// parser, the block count settled as the entry settles it, and the layout
// planned with its in-memory maps. No device is opened: a count of 0, which
// the entry measures on the target, stands for a 1440-block floppy image.
//
// Input: the arguments after the program name, separated by NUL bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
void check_figures(const LayoutFigures& f, std::int32_t blocks, bool version2) {
    check(f.ninodes <= 65535);
    check(f.ninodes > 0);
    check(f.firstdatazone == 2 + f.imap_blocks + f.zmap_blocks + f.inode_blocks);
    // Bits 0 to ninodes fit the inode map.
    check(std::uint64_t{f.imap_blocks} * BITS_PER_BLOCK > f.ninodes);
    std::uint32_t per_block = version2 ? 16 : 32;
    check(std::uint64_t{f.inode_blocks} * per_block >= f.ninodes);
    check(f.inode_blocks >= 1);
    auto zones = static_cast<std::uint64_t>(blocks);
    // Bit 0 and a bit for every data zone fit the zone map.
    if (f.firstdatazone < zones)
        check(std::uint64_t{f.zmap_blocks} * BITS_PER_BLOCK >= zones - f.firstdatazone + 1);
}

// The maps as the plan leaves them: only the bits of real inodes and data zones clear.
void check_maps(const Volinit& v) {
    const SuperBlock& s = v.super;
    std::uint64_t inode_bits = std::uint64_t{s.s_imap_blocks.get()} * BITS_PER_BLOCK;
    for (std::uint64_t n = 0; n < inode_bits; ++n)
        check(bit(v.inode_map, n) == (n == 0 || n > s.s_ninodes.get()));
    std::uint64_t zone_bits = std::uint64_t{s.s_zmap_blocks.get()} * BITS_PER_BLOCK;
    std::uint64_t first = s.s_firstdatazone.get();
    std::uint64_t zones = v.zone_count();
    for (std::uint64_t k = 0; k < zone_bits; ++k)
        check(bit(v.zone_map, k) == (k == 0 || first + k - 1 >= zones));
    for (std::uint64_t z = first; z < zones; ++z)
        check(!zone_bit_set(v, static_cast<std::uint32_t>(z)));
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

    Volinit v;
    CommandLine verdict = parse_command_line(v, static_cast<int>(words.size()), argv.data());
    if (verdict != CommandLine::BUILD)
        return 0;
    check(v.device_name != nullptr);
    check(v.name_length == 14 || v.name_length == 30);
    check(v.dir_entry_size == v.name_length + 2);

    // The entry's settling of the count, without measuring a target.
    if (v.block_count == 0)
        v.block_count = MEASURED_BLOCKS;
    if (v.block_count < 10)
        return 0;
    if (v.version2) {
        v.magic = v.name_length == 14 ? MAGIC_V2_14 : MAGIC_V2_30;
        std::int32_t largest = largest_block_count(true, v.requested_inodes);
        check(largest >= 10);
        check(compute_layout(largest, true, v.requested_inodes).firstdatazone <= 65535);
        if (v.block_count > largest)
            return 0;
    } else if (v.block_count > 65535) {
        v.block_count = 65535;
    }

    LayoutFigures f = compute_layout(v.block_count, v.version2, v.requested_inodes);
    check_figures(f, v.block_count, v.version2);
    // Every figure fits its 16-bit superblock field.
    check(f.firstdatazone <= 65535 && f.zmap_blocks <= 65535);
    if (v.block_count > MAX_PLANNED_BLOCKS)
        return 0;

    plan_layout(v);
    check(v.super.s_ninodes.get() == f.ninodes);
    check(v.super.s_firstdatazone.get() == f.firstdatazone);
    check(v.super.s_magic.get() == v.magic);
    check_maps(v);
    std::free(v.inode_map);
    std::free(v.zone_map);
    std::free(v.inode_table);
    return 0;
}
