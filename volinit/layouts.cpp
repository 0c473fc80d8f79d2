// SPDX-License-Identifier: GPL-2.0-or-later
// The layouts volinit can build, each made from its traits type.
#include <cstring>

#include "volinit.h"

namespace volinit {

namespace {

// Turns each traits type into a constant Layout record, through which main and the planning steps
// reach version-specific limits and functions without testing the version. The superblock encoder
// is instantiated per traits type, while the inode builders are passed in. Encoding reads the
// figures plan_layout stores, so planning must come first.
template <typename Traits>
void encode_superblock(const Tables& t, std::uint16_t magic, SuperBlock& super) {
    // Clears the padding and whichever of s_nzones and s_zones the traits' setter leaves
    // unwritten.
    std::memset(&super, 0, sizeof super);
    super.s_ninodes.set(t.figures.ninodes);
    Traits::set_zone_count(super, t.zones);
    super.s_imap_blocks.set(t.figures.imap_blocks);
    super.s_zmap_blocks.set(t.figures.zmap_blocks);
    // A le16 silently drops higher bits: 65536 would be stored as 0.
    super.s_firstdatazone.set(t.figures.firstdatazone);
    super.s_log_zone_size.set(0);
    super.s_max_size.set(Traits::MAX_SIZE);
    super.s_magic.set(magic);
    super.s_state.set(STATE_VALID);
}

template <typename Traits>
constexpr Layout layout_of(void (*build_root_inode)(Volinit&),
                           void (*build_bad_block_inode)(Volinit&)) {
    // Designated initializers must follow Layout's declaration order.
    return Layout{
        .magic_14 = Traits::MAGIC_14,
        .magic_30 = Traits::MAGIC_30,
        .max_size = Traits::MAX_SIZE,
        .inodes_per_block = Traits::INODES_PER_BLOCK,
        .zones_per_block = Traits::ZONES_PER_BLOCK,
        .largest_zone_count = Traits::LARGEST_ZONE_COUNT,
        .cuts_larger_counts = Traits::CUTS_LARGER_COUNTS,
        .bad_block_capacity = Traits::BAD_BLOCK_CAPACITY,
        .encode_superblock = encode_superblock<Traits>,
        .build_root_inode = build_root_inode,
        .build_bad_block_inode = build_bad_block_inode,
    };
}

}  // namespace

// constinit guarantees compile-time initialization, so no start-up order matters.
constinit const Layout LAYOUT_V1 =
    layout_of<LayoutV1>(build_root_inode_v1, build_bad_block_inode_v1);
constinit const Layout LAYOUT_V2 =
    layout_of<LayoutV2>(build_root_inode_v2, build_bad_block_inode_v2);

}  // namespace volinit
