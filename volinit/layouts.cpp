// SPDX-License-Identifier: GPL-2.0-or-later
// The rows of the layouts volinit can build, their superblock encoders and
// their refusals.
#include <cstring>

#include "source_tree.h"
#include "volinit.h"

namespace volinit {

namespace {

// The fields both superblock records share, by the same names.
template <typename Super>
void fill_shared_fields(Super& super, const Settings& s, const Tables& t) {
    std::memset(&super, 0, sizeof super);
    super.s_ninodes.set(t.figures.ninodes);
    super.s_imap_blocks.set(t.figures.imap_blocks);
    super.s_zmap_blocks.set(t.figures.zmap_blocks);
    super.s_firstdatazone.set(t.figures.firstdatazone);
    super.s_log_zone_size.set(0);
    super.s_max_size.set(s.layout->max_size);
    super.s_magic.set(s.magic());
}

template <typename Super>
void copy_into(const Super& super, SuperBlockBytes& image) {
    static_assert(sizeof super == sizeof image);
    std::memcpy(image.data(), &super, sizeof super);
}

// The zone count field is 16 bits wide in version 1.
void encode_superblock_v1(const Settings& s, const Tables& t, SuperBlockBytes& image) {
    SuperBlock super;
    fill_shared_fields(super, s, t);
    super.s_nzones.set(t.zones);
    super.s_state.set(STATE_VALID);
    copy_into(super, image);
}

void encode_superblock_v2(const Settings& s, const Tables& t, SuperBlockBytes& image) {
    SuperBlock super;
    fill_shared_fields(super, s, t);
    super.s_zones.set(t.zones);
    super.s_state.set(STATE_VALID);
    copy_into(super, image);
}

// Version 3 has no state field; it records its block size.
void encode_superblock_v3(const Settings& s, const Tables& t, SuperBlockBytes& image) {
    SuperBlockV3 super;
    fill_shared_fields(super, s, t);
    super.s_zones.set(t.zones);
    super.s_blocksize.set(s.layout->block_size);
    copy_into(super, image);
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

void refuse_inode_count_v3(const Settings& s, const BlockCount& c) {
    fatal(s,
          _("%s: %ld inodes do not fit a MINIX 3 filesystem of %ld blocks; the most that fit "
            "are %lu"),
          s.device_name, static_cast<long>(s.requested_inodes), static_cast<long>(c.blocks),
          static_cast<unsigned long>(c.most_inodes));
}

// What the bad-block inode's direct slots, single and double indirect blocks
// reach. Version 2's triple-indirect slot 9 stays 0, as the double-indirect
// tree already reaches every zone a filesystem here has.
constexpr std::uint64_t zone_tree_reach(std::uint32_t zones_per_block) {
    return DIRECT_ZONES + zones_per_block + std::uint64_t{zones_per_block} * zones_per_block;
}

// Version 1 and 2 hand out at most 511 zones, far more than the root and a
// full bad-block inode take in version 2 (root, indirect, double indirect and
// 256 below it).
constexpr std::int32_t MOST_ZONES_TAKEN_V1_V2 = 511;

// The links the kernel's driver takes in versions 2 and 3.
constexpr std::uint32_t MOST_LINKS_V2_V3 = 65530;

constexpr Layout version_3(const char* name, std::uint32_t block_size) {
    const auto zones_per_block = static_cast<std::uint32_t>(block_size / sizeof(le32));
    // The tree's reach, but no more than a file of the largest size holds:
    // the bad-block file's i_size must stay within it.
    const std::uint64_t in_a_file = MAX_SIZE_V2_V3 / block_size;
    const std::uint64_t capacity =
        zone_tree_reach(zones_per_block) < in_a_file ? zone_tree_reach(zones_per_block) : in_a_file;
    // The root's zone, the indirect and double-indirect blocks and the
    // indirect blocks under it; never fewer than the other layouts allow.
    const std::uint64_t beyond = capacity - DIRECT_ZONES - zones_per_block;
    const std::uint64_t taken = 3 + (beyond + zones_per_block - 1) / zones_per_block;
    return Layout{
        .name = name,
        .option = '3',
        .block_size_chosen = true,
        .block_size = block_size,
        .magic = MAGIC_V3,
        .magic_14 = 0,
        .name_length = NAME_LENGTH_V3,
        .inode_number_bytes = INODE_NUMBER_BYTES_V3,
        .zone_entry_bytes = sizeof(le32),
        .inodes_per_block = block_size / static_cast<std::uint32_t>(sizeof(InodeV2)),
        .zones_per_block = zones_per_block,
        .max_size = MAX_SIZE_V2_V3,
        .largest_inode_count = UINT32_MAX,
        .largest_zone_count = INT32_MAX,
        .cuts_larger_counts = false,
        // The inode table shares the first data zone's 16-bit bound with the
        // zone map: the default count is cut to what the room left holds.
        .default_inodes_made_to_fit = true,
        .bad_block_capacity = capacity,
        .most_zones_taken = taken < MOST_ZONES_TAKEN_V1_V2 ? MOST_ZONES_TAKEN_V1_V2
                                                           : static_cast<std::int32_t>(taken),
        .most_links = MOST_LINKS_V2_V3,
        .largest_gid = 65535,
        .one_time = false,
        .zone_slots = 10,
        .encode_superblock = encode_superblock_v3,
        // Version 2's inode and 32-bit zone numbers, so version 2's steps.
        .build_root_inode = build_root_inode_v2,
        .build_bad_block_inode = build_bad_block_inode_v2,
        .refuse_block_count = refuse_block_count_v3,
        .refuse_inode_count = refuse_inode_count_v3,
        .encode_tree_inode = encode_tree_inode_v2,
    };
}

}  // namespace

constexpr Layout LAYOUT_V1{
    .name = "version 1",
    .option = '\0',
    .block_size_chosen = false,
    .block_size = V1_V2_BLOCK_BYTES,
    .magic = MAGIC_V1_30,
    .magic_14 = MAGIC_V1_14,
    .name_length = 0,
    .inode_number_bytes = INODE_NUMBER_BYTES_V1_V2,
    .zone_entry_bytes = sizeof(le16),
    .inodes_per_block = V1_V2_BLOCK_BYTES / sizeof(InodeV1),  // 32
    .zones_per_block = V1_V2_BLOCK_BYTES / sizeof(le16),      // 512
    .max_size = MAX_SIZE_V1,
    .largest_inode_count = 65535,
    // The zone count field is 16 bits wide: a larger count is cut to it, and
    // never refused.
    .largest_zone_count = 65535,
    .cuts_larger_counts = true,
    .default_inodes_made_to_fit = false,
    .bad_block_capacity = zone_tree_reach(V1_V2_BLOCK_BYTES / sizeof(le16)),
    .most_zones_taken = MOST_ZONES_TAKEN_V1_V2,
    // The kernel takes 250 links; the group is one byte, the time one field.
    .most_links = 250,
    .largest_gid = 255,
    .one_time = true,
    .zone_slots = 9,
    .encode_superblock = encode_superblock_v1,
    .build_root_inode = build_root_inode_v1,
    .build_bad_block_inode = build_bad_block_inode_v1,
    .refuse_block_count = refuse_block_count_v2,
    .refuse_inode_count = nullptr,
    .encode_tree_inode = encode_tree_inode_v1,
};

constexpr Layout LAYOUT_V2{
    .name = "version 2",
    .option = 'v',
    .block_size_chosen = false,
    .block_size = V1_V2_BLOCK_BYTES,
    .magic = MAGIC_V2_30,
    .magic_14 = MAGIC_V2_14,
    .name_length = 0,
    .inode_number_bytes = INODE_NUMBER_BYTES_V1_V2,
    .zone_entry_bytes = sizeof(le32),
    .inodes_per_block = V1_V2_BLOCK_BYTES / sizeof(InodeV2),  // 16
    .zones_per_block = V1_V2_BLOCK_BYTES / sizeof(le32),      // 256
    .max_size = MAX_SIZE_V2_V3,
    .largest_inode_count = 65535,
    // Bounded instead by the first data zone's 16-bit field; a count past
    // that bound is refused.
    .largest_zone_count = INT32_MAX,
    .cuts_larger_counts = false,
    .default_inodes_made_to_fit = false,
    .bad_block_capacity = zone_tree_reach(V1_V2_BLOCK_BYTES / sizeof(le32)),
    .most_zones_taken = MOST_ZONES_TAKEN_V1_V2,
    .most_links = MOST_LINKS_V2_V3,
    .largest_gid = 65535,
    .one_time = false,
    .zone_slots = 10,
    .encode_superblock = encode_superblock_v2,
    .build_root_inode = build_root_inode_v2,
    .build_bad_block_inode = build_bad_block_inode_v2,
    .refuse_block_count = refuse_block_count_v2,
    .refuse_inode_count = nullptr,
    .encode_tree_inode = encode_tree_inode_v2,
};

// MINIX 3: version 2's inode and 32-bit zones, with the block size its own (a
// zone is one block), a 32-bit inode count, and directory entries of a 32-bit
// inode number and a 60-byte name. One row per block size, as each has its
// own figures.
constexpr Layout LAYOUT_V3_1024 = version_3("MINIX 3 of 1024-byte blocks", 1024);
constexpr Layout LAYOUT_V3_2048 = version_3("MINIX 3 of 2048-byte blocks", 2048);
constexpr Layout LAYOUT_V3_4096 = version_3("MINIX 3 of 4096-byte blocks", 4096);

namespace {

constexpr const Layout* ROWS[] = {&LAYOUT_V1, &LAYOUT_V2, &LAYOUT_V3_1024, &LAYOUT_V3_2048,
                                  &LAYOUT_V3_4096};

constexpr bool rows_hold_together() {
    for (const Layout* l : ROWS) {
        // A block is a whole number of inodes and of zone numbers, and volinit's
        // buffers hold one.
        if (l->block_size > MAX_BLOCK_SIZE || l->block_size % 64 != 0 ||
            (l->block_size & (l->block_size - 1)) != 0)
            return false;
        if (l->zones_per_block * l->zone_entry_bytes != l->block_size)
            return false;
        if (l->most_zones_taken >= MAX_ALLOCATED_ZONES)
            return false;
        // A refusal for every verdict the row can give.
        if (l->default_inodes_made_to_fit != (l->refuse_inode_count != nullptr))
            return false;
        if ((l->name_length == 0) != (l->magic_14 != 0))
            return false;
    }
    return true;
}
static_assert(rows_hold_together());

}  // namespace

std::span<const Layout* const> layouts() {
    return ROWS;
}

const Layout* layout_chosen(char option, unsigned long block_size) {
    for (const Layout* l : ROWS)
        if (l->option == option && l->block_size == block_size)
            return l;
    return nullptr;
}

}  // namespace volinit
