// SPDX-License-Identifier: GPL-2.0-or-later
// An independent reader of MINIX images (versions 1, 2 and 3) for tests. It
// decodes every field by its byte offset and checks that the image is
// consistent, the way a filesystem checker and the Linux driver's mount would
// judge it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sysforge::testing {

// What is wrong, for programs that act on a problem; its text says it to people.
enum class MinixProblemKind {
    unreadable,        // the image cannot be opened or read where it must be
    superblock,        // a superblock field, its padding, or the image's length
    inode_table,       // a free inode not blank, bytes past the last inode
    inode_map,         // the inode bitmap against the table
    zone_map,          // the zone bitmap against the zones the inodes claim
    zone_outside,      // a zone entry outside the data zones
    zone_shared,       // a zone claimed by two inodes
    indirect_entry,    // an entry after a zero entry in an indirect block
    file_size,         // the data zones against the size
    root,              // the root directory's own shape and link count
    free_inode_named,  // a directory entry names a free inode
    not_in_root,       // a fresh image's rule: every file in use hangs from the root
    in_no_directory,   // in use, but no directory of the tree names it
    link_count,        // a link count against the entries naming the inode
    directory,         // a directory's "." and "..", or a name no directory may hold
};

struct MinixProblem {
    MinixProblemKind kind;
    std::uint32_t inode = 0;  // the inode concerned, 0 for none
    std::uint32_t zone = 0;   // the zone concerned, 0 for none
    std::string text;
};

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
    std::vector<std::uint32_t> zone;  // 9 entries (version 1) or 10 (versions 2 and 3)
    // Walked from the zone entries: the data zones in file order, and the
    // indirect blocks met on the way (single, double and the singles under it).
    std::vector<std::uint32_t> data_zones;
    std::vector<std::uint32_t> indirect_zones;
    // The zone of each block of the file by its index, 0 for a hole (only a
    // regular file has them). Device nodes and FIFOs have no zones: a device's
    // first slot holds its number.
    std::vector<std::uint32_t> block_zones;
    bool in_use() const { return mode != 0 || nlinks != 0; }
    std::uint16_t type() const { return mode & 0xF000; }
    bool has_zones() const { return type() == 0x8000 || type() == 0x4000 || type() == 0xA000; }
};

struct MinixDirEntry {
    std::uint32_t inode = 0;  // 16 bits on disk in versions 1 and 2, 32 in version 3
    std::string name;         // up to the first zero byte or the name length
};

struct MinixImage {
    bool readable = false;  // false: not even a superblock could be read
    std::uint64_t file_size = 0;

    // Superblock, field by field as stored. Versions 1 and 2 fill the 16-bit
    // s_ninodes, s_nzones and s_state; version 3 the 32-bit s_ninodes3, the
    // block size and the disk version, and has no state field.
    std::uint16_t s_ninodes = 0, s_nzones = 0, s_imap_blocks = 0, s_zmap_blocks = 0,
                  s_firstdatazone = 0, s_log_zone_size = 0, s_magic = 0, s_state = 0;
    std::uint32_t s_max_size = 0, s_zones = 0;
    std::uint32_t s_ninodes3 = 0;
    std::uint16_t s_blocksize = 0;
    std::uint8_t s_disk_version = 0;

    // Derived from the magic and the counts.
    int version = 0;        // 1, 2 or 3
    bool version2 = false;  // the version 2 layout (version 3 is not)
    int name_length = 0;
    int dir_entry_size = 0;
    std::uint32_t block_size = 1024;  // 1024 but in version 3
    std::uint32_t ninodes = 0;        // the inode count, whatever the field's width
    std::uint32_t zone_count = 0;
    std::uint32_t inode_blocks = 0;

    std::vector<std::uint8_t> boot_block;  // bytes 0 to 1023
    std::vector<std::uint8_t> inode_map, zone_map;
    std::vector<MinixInode> inodes;           // index n - 1 holds inode n
    std::vector<MinixDirEntry> root_entries;  // within the root's size
    std::vector<std::uint8_t> root_block;     // the root's first data zone, block_size bytes

    std::vector<MinixProblem> findings;  // empty: consistent
    std::vector<std::string> problems;   // the findings' texts, in their order

    // 64-byte inodes and 32-bit zone numbers: versions 2 and 3.
    bool wide() const { return version >= 2; }
    bool inode_bit(std::uint32_t n) const;
    // The zone map bit of zone z (bit z - s_firstdatazone + 1).
    bool zone_bit(std::uint32_t zone) const;
    const MinixInode& inode(std::uint32_t n) const { return inodes.at(n - 1); }
};

// Reads the image at byte offset 0 of path (a file or a device).
MinixImage read_minix_image(const std::string& path);

// Every name of the tree, walked from the root ("a", "a/b", ...; never "."
// or ".."), with the inode it names. image is what read_minix_image read from path.
std::map<std::string, std::uint32_t> minix_paths(const MinixImage& image, const std::string& path);

// The bytes of a file (or a directory's entries, a link's text) as the image
// holds them, holes read as zeros.
std::vector<std::uint8_t> read_minix_file(const std::string& path, const MinixImage& image,
                                          std::uint32_t inode);

// All problems on one line each, for assertion messages.
std::string describe_problems(const MinixImage& image);

// The image judged as a whole tree: every directory walked from the root,
// every inode in use reached, every link count against the entries naming
// it. For images whose files need not all hang from the root, as a fresh
// image's do: the reader's own root rule gives way to the walk. image is
// what read_minix_image read from path.
std::vector<MinixProblem> judge_tree(const MinixImage& image, const std::string& path);

}  // namespace sysforge::testing
