// SPDX-License-Identifier: GPL-2.0-or-later
// The MINIX on-disk records, versions 1 and 2, byte for byte. Every field is
// stored as little-endian bytes, so the layout holds on any processor.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

// <linux/fs.h> defines a BLOCK_SIZE macro of the same value; included before
// this header it would take the name, included after it stays compatible.
#undef BLOCK_SIZE

namespace volinit {

constexpr std::uint32_t BLOCK_SIZE = 1024;
constexpr std::uint32_t BOOT_BLOCK_SIZE = 512;
constexpr std::uint32_t BITS_PER_BLOCK = BLOCK_SIZE * 8;

constexpr std::uint32_t ROOT_INODE = 1;
constexpr std::uint32_t BAD_BLOCK_INODE = 2;

// An inode's zone slots: 7 direct, then the single and the double indirect.
constexpr std::uint32_t DIRECT_ZONES = 7;
constexpr std::uint32_t SINGLE_INDIRECT_SLOT = 7;
constexpr std::uint32_t DOUBLE_INDIRECT_SLOT = 8;

constexpr std::uint16_t MODE_ROOT_DIRECTORY = 0x41ED;  // 040755
constexpr std::uint16_t MODE_BAD_BLOCK_FILE = 0x8000;  // 0100000

constexpr std::uint16_t STATE_VALID = 1;
constexpr std::uint16_t STATE_ERRORS = 2;

struct le16 {
    std::uint8_t b[2];
    constexpr std::uint16_t get() const { return static_cast<std::uint16_t>(b[0] | (b[1] << 8)); }
    constexpr void set(std::uint32_t v) {
        b[0] = static_cast<std::uint8_t>(v);
        b[1] = static_cast<std::uint8_t>(v >> 8);
    }
};

struct le32 {
    std::uint8_t b[4];
    constexpr std::uint32_t get() const {
        return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
               static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    }
    constexpr void set(std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
};

struct SuperBlock {
    le16 s_ninodes;        // 0
    le16 s_nzones;         // 2: version 1 zone count
    le16 s_imap_blocks;    // 4
    le16 s_zmap_blocks;    // 6
    le16 s_firstdatazone;  // 8
    le16 s_log_zone_size;  // 10
    le32 s_max_size;       // 12
    le16 s_magic;          // 16
    le16 s_state;          // 18
    le32 s_zones;          // 20: version 2 zone count
    std::uint8_t unused[1000];
};
static_assert(sizeof(SuperBlock) == 1024);
static_assert(offsetof(SuperBlock, s_firstdatazone) == 8);
static_assert(offsetof(SuperBlock, s_max_size) == 12);
static_assert(offsetof(SuperBlock, s_magic) == 16);
static_assert(offsetof(SuperBlock, s_zones) == 20);

struct InodeV1 {
    le16 i_mode;            // 0
    le16 i_uid;             // 2
    le32 i_size;            // 4
    le32 i_time;            // 8
    std::uint8_t i_gid;     // 12
    std::uint8_t i_nlinks;  // 13
    le16 i_zone[9];         // 14: 7 direct, single, double indirect
};
static_assert(sizeof(InodeV1) == 32);
static_assert(offsetof(InodeV1, i_gid) == 12);
static_assert(offsetof(InodeV1, i_zone) == 14);

struct InodeV2 {
    le16 i_mode;      // 0
    le16 i_nlinks;    // 2
    le16 i_uid;       // 4
    le16 i_gid;       // 6
    le32 i_size;      // 8
    le32 i_atime;     // 12
    le32 i_mtime;     // 16
    le32 i_ctime;     // 20
    le32 i_zone[10];  // 24: 7 direct, single, double, triple indirect
};
static_assert(sizeof(InodeV2) == 64);
static_assert(offsetof(InodeV2, i_size) == 8);
static_assert(offsetof(InodeV2, i_zone) == 24);

// Every fact in which the layouts differ, one traits type per layout; the
// builder's steps ask these and never the version. A layout is added by
// adding its traits type (and its entry in layouts.cpp).
//
// The bad-block inode uses slots 0-6 (direct), 7 (single) and 8 (double
// indirect) in either layout: version 2's triple-indirect slot 9 stays 0, as
// the double-indirect tree already reaches every zone a filesystem here has.
struct LayoutV1 {
    using Inode = InodeV1;
    using ZoneEntry = le16;
    static constexpr std::uint16_t MAGIC_14 = 0x137F;
    static constexpr std::uint16_t MAGIC_30 = 0x138F;
    static constexpr std::uint32_t MAX_SIZE = 268966912;  // (7 + 512 + 512 * 512) * 1024
    static constexpr std::uint32_t INODES_PER_BLOCK = BLOCK_SIZE / sizeof(Inode);     // 32
    static constexpr std::uint32_t ZONES_PER_BLOCK = BLOCK_SIZE / sizeof(ZoneEntry);  // 512
    static constexpr std::uint64_t BAD_BLOCK_CAPACITY =
        DIRECT_ZONES + ZONES_PER_BLOCK + std::uint64_t{ZONES_PER_BLOCK} * ZONES_PER_BLOCK;
    // The zone count field is 16 bits wide: a larger count is cut to it.
    static constexpr std::int32_t LARGEST_ZONE_COUNT = 65535;
    static constexpr bool CUTS_LARGER_COUNTS = true;
    static void set_zone_count(SuperBlock& s, std::uint32_t zones) { s.s_nzones.set(zones); }
    // The group is one byte wide.
    static void set_gid(Inode& inode, std::uint32_t gid) {
        inode.i_gid = static_cast<std::uint8_t>(gid);
    }
    static void set_links_and_times(Inode& inode, std::uint8_t nlinks, std::uint32_t now) {
        inode.i_nlinks = nlinks;
        inode.i_time.set(now);
    }
};

struct LayoutV2 {
    using Inode = InodeV2;
    using ZoneEntry = le32;
    static constexpr std::uint16_t MAGIC_14 = 0x2468;
    static constexpr std::uint16_t MAGIC_30 = 0x2478;
    static constexpr std::uint32_t MAX_SIZE = 0x7FFFFFFF;
    static constexpr std::uint32_t INODES_PER_BLOCK = BLOCK_SIZE / sizeof(Inode);     // 16
    static constexpr std::uint32_t ZONES_PER_BLOCK = BLOCK_SIZE / sizeof(ZoneEntry);  // 256
    static constexpr std::uint64_t BAD_BLOCK_CAPACITY =
        DIRECT_ZONES + ZONES_PER_BLOCK + std::uint64_t{ZONES_PER_BLOCK} * ZONES_PER_BLOCK;
    // Bounded instead by the first data zone's 16-bit field; a count past
    // that bound is refused.
    static constexpr std::int32_t LARGEST_ZONE_COUNT = INT32_MAX;
    static constexpr bool CUTS_LARGER_COUNTS = false;
    static void set_zone_count(SuperBlock& s, std::uint32_t zones) { s.s_zones.set(zones); }
    static void set_gid(Inode& inode, std::uint32_t gid) { inode.i_gid.set(gid); }
    static void set_links_and_times(Inode& inode, std::uint8_t nlinks, std::uint32_t now) {
        inode.i_nlinks.set(nlinks);
        inode.i_atime.set(now);
        inode.i_mtime.set(now);
        inode.i_ctime.set(now);
    }
};

}  // namespace volinit
