// SPDX-License-Identifier: GPL-2.0-or-later
// An independent reader of MINIX version 1 and 2 images for tests. It decodes
// every field by its byte offset and checks that the image is consistent, the
// way a filesystem checker and the Linux driver's mount would judge it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sysforge::testing {

struct MinixInode {
    std::uint32_t number = 0;
    std::uint16_t mode = 0;
    std::uint16_t nlinks = 0;
    std::uint16_t uid = 0;
    std::uint16_t gid = 0;
    std::uint32_t size = 0;
    std::uint32_t atime = 0;  // version 1: the one time field
    std::uint32_t mtime = 0;
    std::uint32_t ctime = 0;
    std::vector<std::uint32_t> zone;  // 9 entries (version 1) or 10 (version 2)
    // Walked from the zone entries: the data zones in file order, and the
    // indirect blocks met on the way (single, double and the singles under it).
    std::vector<std::uint32_t> data_zones;
    std::vector<std::uint32_t> indirect_zones;
    bool in_use() const { return mode != 0 || nlinks != 0; }
};

struct MinixDirEntry {
    std::uint16_t inode = 0;
    std::string name;                    // up to the first zero byte or the name length
    std::vector<std::uint8_t> raw_name;  // the whole field
};

struct MinixImage {
    bool readable = false;  // false: not even a superblock could be read
    std::uint64_t file_size = 0;

    // Superblock, field by field as stored.
    std::uint16_t s_ninodes = 0, s_nzones = 0, s_imap_blocks = 0, s_zmap_blocks = 0,
                  s_firstdatazone = 0, s_log_zone_size = 0, s_magic = 0, s_state = 0;
    std::uint32_t s_max_size = 0, s_zones = 0;
    bool superblock_tail_zero = false;  // bytes 24 to 1023

    // Derived from the magic and the counts.
    bool version2 = false;
    int name_length = 0;
    int dir_entry_size = 0;
    std::uint32_t zone_count = 0;
    std::uint32_t inode_blocks = 0;

    std::vector<std::uint8_t> boot_block;  // bytes 0 to 1023 of block 0
    std::vector<std::uint8_t> inode_map, zone_map;
    std::vector<MinixInode> inodes;           // index n - 1 holds inode n
    std::vector<MinixDirEntry> root_entries;  // within the root's size
    std::vector<std::uint8_t> root_block;     // the root's first data zone

    std::vector<std::string> problems;  // empty: consistent

    bool inode_bit(std::uint32_t n) const;
    // The zone map bit of zone z (bit z - s_firstdatazone + 1).
    bool zone_bit(std::uint32_t zone) const;
    const MinixInode& inode(std::uint32_t n) const { return inodes.at(n - 1); }
};

// Reads the image at byte offset 0 of path (a file or a device).
MinixImage read_minix_image(const std::string& path);

// All problems on one line each, for assertion messages.
std::string describe_problems(const MinixImage& image);

}  // namespace sysforge::testing
