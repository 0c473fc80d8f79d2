// SPDX-License-Identifier: GPL-2.0-or-later
// The layouts volinit builds, one row each: every fact in which they differ,
// the builder's policy for them, the steps that write their records and the
// words in which they are refused. The command line picks a row and nothing
// after it looks at a version. A layout is added as a row (layouts.cpp), with
// step templates instantiated for its record types where those are new.
#pragma once

#include <cstdint>
#include <span>

#include "minix_fs.h"

namespace volinit {

struct Volinit;
struct Tables;
struct Settings;
struct BlockCount;
struct TreeInode;

// The largest block size volinit makes: the page size of the machines the
// kernel's driver runs on, which is the largest it mounts.
constexpr std::uint32_t MAX_BLOCK_SIZE = 4096;

struct Layout {
    const char* name;  // for people: "version 1", "MINIX 3 of 4096-byte blocks"
    // How the command line asks for it: its option ('\0' for none, the
    // default) and whether -B chooses its block size.
    char option;
    bool block_size_chosen;

    std::uint32_t block_size;          // bytes of a block, and so of a zone
    std::uint16_t magic;               // for 30-character names, or the only one
    std::uint16_t magic_14;            // for 14-character names; 0: the length is fixed
    std::int32_t name_length;          // 0: chosen with -n
    std::uint32_t inode_number_bytes;  // of a directory entry, before the name
    std::uint32_t zone_entry_bytes;    // of a zone number in an indirect block
    std::uint32_t inodes_per_block;
    std::uint32_t zones_per_block;  // zone numbers in an indirect block
    std::uint32_t max_size;         // the largest file
    std::uint32_t largest_inode_count;
    // The most zones the layout can count; the first data zone's 16-bit field
    // may bound it lower (largest_block_count).
    std::int32_t largest_zone_count;

    // Whether a block count past the largest is cut to it, or refused.
    bool cuts_larger_counts;
    // Whether the default inode count is cut to the room the 16-bit first
    // data zone leaves; otherwise the room bounds the block count instead.
    bool default_inodes_made_to_fit;
    std::uint64_t bad_block_capacity;  // the most bad zones the bad-block inode can name
    std::int32_t most_zones_taken;     // the allocator's bound: no request past it

    // What the entries of a tree (-d) may hold: the most links the kernel's
    // driver takes, the largest group the inode's field holds, whether it
    // keeps one time or three, and its zone slots (direct and indirect).
    std::uint32_t most_links;
    std::uint32_t largest_gid;
    bool one_time;
    std::uint32_t zone_slots;

    // The steps that write this layout's records.
    void (*encode_superblock)(const Settings& s, const Tables& tables, SuperBlockBytes& image);
    void (*build_root_inode)(Volinit& v);
    void (*build_bad_block_inode)(Volinit& v);
    // The refusal of a block count past largest_block_count, in the layout's
    // words; and of an inode count that does not fit, where the default count
    // is made to fit (nullptr elsewhere: the verdict does not arise).
    // Both end the run.
    void (*refuse_block_count)(const Settings& s, const BlockCount& count);
    void (*refuse_inode_count)(const Settings& s, const BlockCount& count);
    // A tree's inode into its record of the inode table, with its zone slots.
    void (*encode_tree_inode)(const TreeInode& inode, const std::uint32_t* slots,
                              std::uint8_t* record);
};

extern const Layout LAYOUT_V1;
extern const Layout LAYOUT_V2;
extern const Layout LAYOUT_V3_1024;
extern const Layout LAYOUT_V3_2048;
extern const Layout LAYOUT_V3_4096;
// Every row, the default first.
std::span<const Layout* const> layouts();
// The row the command line names: its option and block size; nullptr for none.
const Layout* layout_chosen(char option, unsigned long block_size);

}  // namespace volinit
