// SPDX-License-Identifier: GPL-2.0-or-later
// Inode 2, the file that owns every bad zone for the life of the filesystem.
#include <cstring>

#include "volinit.h"

namespace volinit {

namespace {

// A block of zone numbers, as many as the layout's block holds.
using ZoneBlock = std::uint8_t[MAX_BLOCK_SIZE];

// Zone numbers are as wide as the layout's entries (16 or 32 bits).
void put_zone_entry(const Layout& layout, ZoneBlock& block, std::uint32_t index,
                    std::uint32_t zone) {
    std::uint8_t* entry = block + index * layout.zone_entry_bytes;
    for (std::uint32_t i = 0; i < layout.zone_entry_bytes; ++i)
        entry[i] = static_cast<std::uint8_t>(zone >> (8 * i));
}

// Fills the block from entry 0 on with the bad zones from zone upward; returns
// the bad zone that did not fit, or 0 when every one is in.
std::uint32_t fill_indirect_block(const Layout& layout, const Tables& t, ZoneBlock& block,
                                  std::uint32_t zone) {
    for (std::uint32_t e = 0; e < layout.zones_per_block; ++e) {
        put_zone_entry(layout, block, e, zone);
        zone = next_bad_zone(t, zone);
        if (zone == 0)
            return 0;
    }
    return zone;
}

// The bad-block inode in the layout's inode record.
template <typename Inode>
void build_bad_block_inode_of(Volinit& v) {
    const Settings& s = v.settings;
    const Layout& layout = *s.layout;
    Tables& t = v.tables;
    if (t.bad_block_count == 0)
        return;
    set_inode_bit(t, BAD_BLOCK_INODE);

    Inode inode{};
    const auto now = inode_time(s);
    inode.i_mode.set(MODE_BAD_BLOCK_FILE);
    set_links_and_times(inode, 1, now);
    // The count is held to the capacity, which keeps this within 32 bits.
    inode.i_size.set(static_cast<std::uint32_t>(t.bad_block_count) * layout.block_size);

    ZoneBlock indirect_block{};
    ZoneBlock double_indirect_block{};
    std::uint32_t indirect_zone = 0;
    std::uint32_t double_indirect_zone = 0;

    std::uint32_t zone = next_bad_zone(t, 0);
    for (std::uint32_t slot = 0; slot < DIRECT_ZONES && zone != 0; ++slot) {
        inode.i_zone[slot].set(zone);
        zone = next_bad_zone(t, zone);
    }
    if (zone != 0) {
        indirect_zone = next_free_zone(s, t, v.allocator);
        inode.i_zone[SINGLE_INDIRECT_SLOT].set(indirect_zone);
        zone = fill_indirect_block(layout, t, indirect_block, zone);
    }
    if (zone != 0) {
        double_indirect_zone = next_free_zone(s, t, v.allocator);
        inode.i_zone[DOUBLE_INDIRECT_SLOT].set(double_indirect_zone);
        for (std::uint32_t k = 0; k < layout.zones_per_block && zone != 0; ++k) {
            // A full indirect block goes out before the next one is taken.
            write_block(s, v.target, indirect_zone, indirect_block);
            indirect_zone = next_free_zone(s, t, v.allocator);
            put_zone_entry(layout, double_indirect_block, k, indirect_zone);
            std::memset(indirect_block, 0, sizeof indirect_block);
            zone = fill_indirect_block(layout, t, indirect_block, zone);
        }
        // Unreachable: the count was held to the capacity before any write.
        if (zone != 0)
            too_many_bad_blocks(s);
    }

    store_inode(t, BAD_BLOCK_INODE, inode);
    if (indirect_zone != 0)
        write_block(s, v.target, indirect_zone, indirect_block);
    if (double_indirect_zone != 0)
        write_block(s, v.target, double_indirect_zone, double_indirect_block);
}

}  // namespace

void build_bad_block_inode_v1(Volinit& v) {
    build_bad_block_inode_of<InodeV1>(v);
}
void build_bad_block_inode_v2(Volinit& v) {
    build_bad_block_inode_of<InodeV2>(v);
}

}  // namespace volinit
