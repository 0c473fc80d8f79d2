// SPDX-License-Identifier: GPL-2.0-or-later
// Inode 2, the file that owns every bad zone for the life of the filesystem.
#include <cstring>

#include "volinit.h"

namespace volinit {

namespace {

constexpr std::uint32_t DIRECT_ZONES = 7;
constexpr std::uint32_t SINGLE_INDIRECT_SLOT = 7;
constexpr std::uint32_t DOUBLE_INDIRECT_SLOT = 8;

template <typename Layout>
constexpr std::uint64_t capacity() {
    constexpr std::uint64_t n = Layout::ZONES_PER_BLOCK;
    return DIRECT_ZONES + n + n * n;
}

template <typename Layout>
void put_zone_entry(std::uint8_t (&block)[BLOCK_SIZE], std::uint32_t index, std::uint32_t zone) {
    typename Layout::ZoneEntry entry{};
    entry.set(zone);
    std::memcpy(block + index * sizeof entry, &entry, sizeof entry);
}

// Fills the block from entry 0 on with the bad zones from zone upward; returns
// the bad zone that did not fit, or 0 when every one is in.
template <typename Layout>
std::uint32_t fill_indirect_block(const Volinit& v, std::uint8_t (&block)[BLOCK_SIZE],
                                  std::uint32_t zone) {
    for (std::uint32_t e = 0; e < Layout::ZONES_PER_BLOCK; ++e) {
        put_zone_entry<Layout>(block, e, zone);
        zone = next_bad_zone(v, zone);
        if (zone == 0)
            return 0;
    }
    return zone;
}

template <typename Layout>
void build_bad_block_inode(Volinit& v) {
    using Inode = typename Layout::Inode;
    if (v.bad_block_count == 0)
        return;
    set_inode_bit(v, BAD_BLOCK_INODE);

    Inode inode{};
    const auto now = inode_time(v);
    inode.i_mode.set(MODE_BAD_BLOCK_FILE);
    Layout::set_links_and_times(inode, 1, now);
    inode.i_size.set(static_cast<std::uint32_t>(v.bad_block_count) * BLOCK_SIZE);

    std::uint8_t indirect_block[BLOCK_SIZE]{};
    std::uint8_t double_indirect_block[BLOCK_SIZE]{};
    std::uint32_t indirect_zone = 0;
    std::uint32_t double_indirect_zone = 0;

    std::uint32_t zone = next_bad_zone(v, 0);
    for (std::uint32_t slot = 0; slot < DIRECT_ZONES && zone != 0; ++slot) {
        inode.i_zone[slot].set(zone);
        zone = next_bad_zone(v, zone);
    }
    if (zone != 0) {
        indirect_zone = next_free_zone(v);
        inode.i_zone[SINGLE_INDIRECT_SLOT].set(indirect_zone);
        zone = fill_indirect_block<Layout>(v, indirect_block, zone);
    }
    if (zone != 0) {
        double_indirect_zone = next_free_zone(v);
        inode.i_zone[DOUBLE_INDIRECT_SLOT].set(double_indirect_zone);
        for (std::uint32_t k = 0; k < Layout::ZONES_PER_BLOCK && zone != 0; ++k) {
            // A full indirect block goes out before the next one is taken.
            write_block(v, indirect_zone, indirect_block);
            indirect_zone = next_free_zone(v);
            put_zone_entry<Layout>(double_indirect_block, k, indirect_zone);
            std::memset(indirect_block, 0, sizeof indirect_block);
            zone = fill_indirect_block<Layout>(v, indirect_block, zone);
        }
        if (zone != 0)
            fatal(v, _("too many bad blocks"));
    }

    std::memcpy(v.inode_table + (BAD_BLOCK_INODE - 1) * sizeof(Inode), &inode, sizeof inode);
    if (indirect_zone != 0)
        write_block(v, indirect_zone, indirect_block);
    if (double_indirect_zone != 0)
        write_block(v, double_indirect_zone, double_indirect_block);
}

}  // namespace

std::uint32_t next_bad_zone(const Volinit& v, std::uint32_t zone) {
    const std::uint32_t first = v.super.s_firstdatazone.get();
    const std::uint32_t limit = v.zone_count();
    std::uint32_t z = zone == 0 ? first : zone + 1;
    while (z < limit) {
        // Bad zones are few: step over whole words of clear bits. A word is
        // looked at only when every zone it stands for lies below the limit,
        // so it lies inside the map.
        const std::uint32_t bit = z - first + 1;
        if (bit % 64 == 0 && limit - z >= 64) {
            std::uint64_t word;
            std::memcpy(&word, v.zone_map + bit / 8, sizeof word);
            if (word == 0) {
                z += 64;
                continue;
            }
        }
        if (zone_bit_set(v, z))
            return z;
        ++z;
    }
    return 0;
}

std::uint64_t bad_block_capacity(const Volinit& v) {
    return v.version2 ? capacity<LayoutV2>() : capacity<LayoutV1>();
}

void build_bad_block_inode_v1(Volinit& v) {
    build_bad_block_inode<LayoutV1>(v);
}
void build_bad_block_inode_v2(Volinit& v) {
    build_bad_block_inode<LayoutV2>(v);
}

}  // namespace volinit
