// SPDX-License-Identifier: GPL-2.0-or-later
// Inode 2, the file that owns every bad zone for the life of the filesystem.
#include <cstring>

#include "volinit.h"

namespace volinit {

namespace {

template <typename Layout>
void put_zone_entry(std::uint8_t (&block)[BLOCK_SIZE], std::uint32_t index, std::uint32_t zone) {
    typename Layout::ZoneEntry entry{};
    entry.set(zone);
    std::memcpy(block + index * sizeof entry, &entry, sizeof entry);
}

// Fills the block from entry 0 on with the bad zones from zone upward; returns
// the bad zone that did not fit, or 0 when every one is in.
template <typename Layout>
std::uint32_t fill_indirect_block(const Tables& t, std::uint8_t (&block)[BLOCK_SIZE],
                                  std::uint32_t zone) {
    for (std::uint32_t e = 0; e < Layout::ZONES_PER_BLOCK; ++e) {
        put_zone_entry<Layout>(block, e, zone);
        zone = next_bad_zone(t, zone);
        if (zone == 0)
            return 0;
    }
    return zone;
}

template <typename Layout>
void build_bad_block_inode(Volinit& v) {
    using Inode = typename Layout::Inode;
    const Settings& s = v.settings;
    Tables& t = v.tables;
    if (t.bad_block_count == 0)
        return;
    set_inode_bit(t, BAD_BLOCK_INODE);

    Inode inode{};
    const auto now = inode_time(s);
    inode.i_mode.set(MODE_BAD_BLOCK_FILE);
    Layout::set_links_and_times(inode, 1, now);
    inode.i_size.set(static_cast<std::uint32_t>(t.bad_block_count) * BLOCK_SIZE);

    std::uint8_t indirect_block[BLOCK_SIZE]{};
    std::uint8_t double_indirect_block[BLOCK_SIZE]{};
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
        zone = fill_indirect_block<Layout>(t, indirect_block, zone);
    }
    if (zone != 0) {
        double_indirect_zone = next_free_zone(s, t, v.allocator);
        inode.i_zone[DOUBLE_INDIRECT_SLOT].set(double_indirect_zone);
        for (std::uint32_t k = 0; k < Layout::ZONES_PER_BLOCK && zone != 0; ++k) {
            // A full indirect block goes out before the next one is taken.
            write_block(s, v.target, indirect_zone, indirect_block);
            indirect_zone = next_free_zone(s, t, v.allocator);
            put_zone_entry<Layout>(double_indirect_block, k, indirect_zone);
            std::memset(indirect_block, 0, sizeof indirect_block);
            zone = fill_indirect_block<Layout>(t, indirect_block, zone);
        }
        // Unreachable: the count was held to the capacity before any write.
        if (zone != 0)
            fatal(s, _("too many bad blocks"));
    }

    std::memcpy(t.inode_table.get() + (BAD_BLOCK_INODE - 1) * sizeof(Inode), &inode, sizeof inode);
    if (indirect_zone != 0)
        write_block(s, v.target, indirect_zone, indirect_block);
    if (double_indirect_zone != 0)
        write_block(s, v.target, double_indirect_zone, double_indirect_block);
}

}  // namespace

void build_bad_block_inode_v1(Volinit& v) {
    build_bad_block_inode<LayoutV1>(v);
}
void build_bad_block_inode_v2(Volinit& v) {
    build_bad_block_inode<LayoutV2>(v);
}

}  // namespace volinit
