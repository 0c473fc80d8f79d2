// SPDX-License-Identifier: GPL-2.0-or-later
// The MINIX on-disk format, versions 1, 2 and 3: its records byte for byte,
// its magics and its fixed places. Every field is stored as little-endian
// bytes, so the layout holds on any processor. What volinit chooses to build
// with them is in layouts.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace volinit {

// Versions 1 and 2 count in blocks of 1024 bytes; version 3 chooses its own.
constexpr std::uint32_t V1_V2_BLOCK_BYTES = 1024;
constexpr std::uint32_t BOOT_BLOCK_SIZE = 512;
// The superblock is 1024 bytes at byte 1024 in every layout: a reader finds
// it there before it knows a version 3 block size.
constexpr std::uint32_t SUPER_BLOCK_OFFSET = 1024;
constexpr std::uint32_t SUPER_BLOCK_SIZE = 1024;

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

constexpr std::uint16_t MAGIC_V1_14 = 0x137F;  // 14-character names
constexpr std::uint16_t MAGIC_V1_30 = 0x138F;  // 30-character names
constexpr std::uint16_t MAGIC_V2_14 = 0x2468;
constexpr std::uint16_t MAGIC_V2_30 = 0x2478;
constexpr std::uint16_t MAGIC_V3 = 0x4D5A;  // names of 60 characters, the only length

// The largest file: version 1's zone tree of 1024-byte blocks, and the 32-bit
// i_size field read as a signed number in versions 2 and 3.
constexpr std::uint32_t MAX_SIZE_V1 = 268966912;  // (7 + 512 + 512 * 512) * 1024
constexpr std::uint32_t MAX_SIZE_V2_V3 = 0x7FFFFFFF;

// Bytes of the inode number that begins a directory entry.
constexpr std::uint32_t INODE_NUMBER_BYTES_V1_V2 = 2;
constexpr std::uint32_t INODE_NUMBER_BYTES_V3 = 4;
constexpr std::uint32_t NAME_LENGTH_V3 = 60;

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

// Versions 1 and 2.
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

// Version 3, at byte 1024 whatever the block size. There is no state field.
struct SuperBlockV3 {
    le32 s_ninodes;               // 0
    le16 s_pad0;                  // 4
    le16 s_imap_blocks;           // 6
    le16 s_zmap_blocks;           // 8
    le16 s_firstdatazone;         // 10
    le16 s_log_zone_size;         // 12
    le16 s_pad1;                  // 14
    le32 s_max_size;              // 16
    le32 s_zones;                 // 20
    le16 s_magic;                 // 24
    le16 s_pad2;                  // 26
    le16 s_blocksize;             // 28
    std::uint8_t s_disk_version;  // 30
    std::uint8_t unused[993];
};
static_assert(sizeof(SuperBlockV3) == SUPER_BLOCK_SIZE);
static_assert(offsetof(SuperBlockV3, s_imap_blocks) == 6);
static_assert(offsetof(SuperBlockV3, s_firstdatazone) == 10);
static_assert(offsetof(SuperBlockV3, s_max_size) == 16);
static_assert(offsetof(SuperBlockV3, s_zones) == 20);
static_assert(offsetof(SuperBlockV3, s_magic) == 24);
static_assert(offsetof(SuperBlockV3, s_blocksize) == 28);
static_assert(offsetof(SuperBlockV3, s_disk_version) == 30);

// The 1024 bytes written at SUPER_BLOCK_OFFSET, whichever record fills them.
using SuperBlockBytes = std::array<std::uint8_t, SUPER_BLOCK_SIZE>;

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

// How the two inode records store what differs between them: version 1 has
// one time field and a group of one byte.
inline void set_gid(InodeV1& inode, std::uint32_t gid) {
    inode.i_gid = static_cast<std::uint8_t>(gid);
}
inline void set_gid(InodeV2& inode, std::uint32_t gid) {
    inode.i_gid.set(gid);
}
inline void set_links_and_times(InodeV1& inode, std::uint8_t nlinks, std::uint32_t now) {
    inode.i_nlinks = nlinks;
    inode.i_time.set(now);
}
inline void set_links_and_times(InodeV2& inode, std::uint8_t nlinks, std::uint32_t now) {
    inode.i_nlinks.set(nlinks);
    inode.i_atime.set(now);
    inode.i_mtime.set(now);
    inode.i_ctime.set(now);
}

}  // namespace volinit
