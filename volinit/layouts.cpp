// SPDX-License-Identifier: GPL-2.0-or-later
// The layouts volinit can build, each made from its traits type.
#include <cstring>

#include "volinit.h"

namespace volinit {

namespace {

template <typename Traits>
void encode_superblock(const Tables& t, std::uint16_t magic, SuperBlock& image) {
    typename Traits::Super super;
    static_assert(sizeof super == sizeof image);
    std::memset(&super, 0, sizeof super);
    super.s_ninodes.set(t.figures.ninodes);
    Traits::set_zone_count(super, t.zones);
    super.s_imap_blocks.set(t.figures.imap_blocks);
    super.s_zmap_blocks.set(t.figures.zmap_blocks);
    super.s_firstdatazone.set(t.figures.firstdatazone);
    super.s_log_zone_size.set(0);
    super.s_max_size.set(Traits::MAX_SIZE);
    super.s_magic.set(magic);
    Traits::finish_superblock(super);
    std::memcpy(&image, &super, sizeof image);
}

// Refused with the largest count in either message: the same room bounds both.
void refuse_block_count_v2(const Settings& s, const BlockCount& c) {
    fatal(s,
          _("%s: %ld blocks do not fit a version 2 filesystem; the largest block count "
            "that works is %ld"),
          s.device_name, static_cast<long>(c.blocks), static_cast<long>(c.largest));
}

void refuse_block_count_v3(const Settings& s, const BlockCount& c) {
    fatal(s,
          _("%s: %ld blocks do not fit a MINIX 3 filesystem of %lu-byte blocks; the largest "
            "block count that works is %ld"),
          s.device_name, static_cast<long>(c.blocks),
          static_cast<unsigned long>(s.layout->block_size), static_cast<long>(c.largest));
}

template <typename Traits>
constexpr Layout layout_of(void (*build_root_inode)(Volinit&),
                           void (*build_bad_block_inode)(Volinit&),
                           void (*refuse_block_count)(const Settings&, const BlockCount&)) {
    return Layout{
        .block_size = Traits::BLOCK_BYTES,
        .magic_14 = Traits::MAGIC_14,
        .magic_30 = Traits::MAGIC_30,
        .max_size = Traits::MAX_SIZE,
        .inodes_per_block = Traits::INODES_PER_BLOCK,
        .zones_per_block = Traits::ZONES_PER_BLOCK,
        .inode_number_bytes = Traits::INODE_NUMBER_BYTES,
        .name_length = Traits::NAME_LENGTH,
        .largest_inode_count = Traits::LARGEST_INODE_COUNT,
        .default_inodes_made_to_fit = Traits::DEFAULT_INODES_MADE_TO_FIT,
        .largest_zone_count = Traits::LARGEST_ZONE_COUNT,
        .cuts_larger_counts = Traits::CUTS_LARGER_COUNTS,
        .bad_block_capacity = Traits::BAD_BLOCK_CAPACITY,
        .most_zones_taken = Traits::MOST_ZONES_TAKEN,
        .encode_superblock = encode_superblock<Traits>,
        .build_root_inode = build_root_inode,
        .build_bad_block_inode = build_bad_block_inode,
        .refuse_block_count = refuse_block_count,
    };
}

template <std::uint32_t BlockBytes>
constexpr Layout layout_v3_of() {
    using Traits = LayoutV3<BlockBytes>;
    static_assert(Traits::MOST_ZONES_TAKEN < MAX_ALLOCATED_ZONES_ANY);
    return layout_of<Traits>(build_root_inode_of<Traits>, build_bad_block_inode_of<Traits>,
                             refuse_block_count_v3);
}

}  // namespace

// Version 1 cuts a larger count to 65535 and never refuses one.
constinit const Layout LAYOUT_V1 =
    layout_of<LayoutV1>(build_root_inode_v1, build_bad_block_inode_v1, refuse_block_count_v2);
constinit const Layout LAYOUT_V2 =
    layout_of<LayoutV2>(build_root_inode_v2, build_bad_block_inode_v2, refuse_block_count_v2);
constinit const Layout LAYOUT_V3_1024 = layout_v3_of<1024>();
constinit const Layout LAYOUT_V3_2048 = layout_v3_of<2048>();
constinit const Layout LAYOUT_V3_4096 = layout_v3_of<4096>();

const Layout* layout_v3(unsigned long block_size) {
    switch (block_size) {
        case 1024:
            return &LAYOUT_V3_1024;
        case 2048:
            return &LAYOUT_V3_2048;
        case 4096:
            return &LAYOUT_V3_4096;
        default:
            return nullptr;
    }
}

}  // namespace volinit
