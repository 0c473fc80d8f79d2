// SPDX-License-Identifier: GPL-2.0-or-later
// A directory tree to be put into the new filesystem (-d): walked and planned
// whole before anything is written, then copied.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "volinit.h"

namespace volinit {

// What the layout's fields hold, as the walk checks each entry against it.
struct TreeLimits {
    std::uint32_t block_size = 1024;
    std::uint32_t zones_per_block = 512;
    std::uint32_t zone_slots = 9;  // 7 direct, then single, double (and triple) indirect
    std::uint32_t name_length = 30;
    std::uint32_t dir_entry_size = 32;
    std::uint64_t max_size = 0;
    std::uint32_t max_links = 250;
    std::uint32_t max_uid = 65535;
    std::uint32_t max_gid = 255;
    std::uint32_t max_inodes = 65535;
    bool one_time = true;  // version 1 keeps one time, the others three
};
TreeLimits tree_limits(const Settings& s);

// The largest symbolic link the kernel reads back.
constexpr std::uint64_t MAX_SYMLINK_BYTES = 4095;

// Opens an entry of the source for reading, without changing its atime where
// the system lets this user ask that.
int open_source(int dirfd, const char* name, int flags);

// One inode of the new filesystem. The root directory is the first.
struct TreeInode {
    std::uint32_t number = 0;  // in the image
    std::uint32_t mode = 0;    // type and permission bits, as st_mode
    std::uint32_t uid = 0, gid = 0;
    std::uint64_t size = 0;
    std::uint32_t atime = 0, mtime = 0, ctime = 0;
    std::uint32_t device = 0;  // major * 256 + minor, for device nodes
    std::uint32_t links = 0;   // names inside the tree (and subdirectories' "..")
    std::uint64_t data_blocks = 0;
    std::uint64_t zones = 0;  // data and indirect blocks
    bool sparse = false;      // its data was found between holes
    // Which source inode it is, and its change time: a file rewritten or
    // replaced after the walk shows in either.
    dev_t source_dev = 0;
    ino_t source_ino = 0;
    struct timespec source_ctime {};
    // Directories: their entries are entries[first_child, first_child + children).
    std::uint32_t first_child = 0;
    std::uint32_t children = 0;
};

// One name in the tree.
struct TreeEntry {
    std::string name;
    std::uint32_t inode = 0;  // index into SourceTree::inodes
    bool first_name = false;  // the name whose copy fills the inode
};

struct SourceTree {
    std::vector<TreeInode> inodes;  // [0] is the root, image inode 1
    std::vector<TreeEntry> entries;
    std::uint64_t zones = 0;        // every zone the tree takes
    std::uint32_t inode_count = 0;  // the image's inodes it needs, the bad-block inode's too
    bool badblocks_name = false;    // the root holds the bad-block file's name
};

// Walks settings.source_dir. Every limit of the layout is checked here;
// a refusal ends the run before anything is opened for writing.
void walk_source_tree(const Settings& s, SourceTree& tree);

// The inode count: grown to hold the tree unless -i asks for one, which is
// refused when too small. Called on the settled block count.
void fit_inodes_to_tree(Settings& s, const SourceTree& tree);

// Refuses the tree when the good zones left for it are too few.
// With bad blocks the root names their file too, which the tree's plan takes in here.
void refuse_unless_the_tree_fits(const Volinit& v, SourceTree& tree);

// A data block of a file by its index, placed into the inode's zone tree:
// the slot (0-6 direct, 7-9 the indirect trees) and the entry at each level.
struct BlockPath {
    std::uint32_t slot = 0;
    std::uint32_t depth = 0;  // 0 for a direct zone
    std::uint32_t entry[3]{};
};
BlockPath block_path(std::uint64_t index, std::uint32_t zones_per_block);

// Builds the indirect blocks of one file as its data blocks are added in
// order. The zone of a finished block is taken and the block handed out;
// with no sink it only counts them.
class IndirectBlocks {
  public:
    using Sink = void (*)(void* context, std::uint32_t zone, const std::uint8_t* block);
    using Take = std::uint32_t (*)(void* context);
    IndirectBlocks(std::uint32_t block_size, std::uint32_t zones_per_block, Take take, Sink sink,
                   void* context);
    // Places zone as data block index of the file; the inode's slots are
    // filled as the trees are finished.
    void add(std::uint64_t index, std::uint32_t zone, std::uint32_t* slots);
    void finish(std::uint32_t* slots);
    std::uint64_t blocks_taken() const { return taken_; }

  private:
    struct Level {
        std::vector<std::uint8_t> block;
        std::int64_t key = -1;
        std::uint32_t entry_in_parent = 0;
    };
    void close(std::uint32_t slot, std::uint32_t depth, std::uint32_t* slots);
    void put(Level& level, std::uint32_t entry, std::uint32_t zone);
    std::uint32_t block_size_, per_block_, entry_bytes_;
    Take take_;
    Sink sink_;
    void* context_;
    Level levels_[3][3];  // per indirect tree, per depth
    std::uint64_t taken_ = 0;
};

// A run of bytes, or of blocks by their index: [start, end).
struct Extent {
    std::uint64_t start, end;
};
// The data ranges of an open file of size bytes, holes left out; false with
// errno set when the system could not say.
bool data_ranges(int fd, std::uint64_t size, std::vector<Extent>& ranges);
// The same as runs of whole blocks (by index), a block that holds any data
// counted whole.
std::vector<Extent> block_runs(const std::vector<Extent>& bytes, std::uint32_t block_size);
// The data blocks of the runs and the indirect blocks over them.
std::uint64_t zones_for(const std::vector<Extent>& blocks, const TreeLimits& limits);

// A tree's inode in each record type, with its zone slots (tree_writer.cpp):
// the rows' encode_tree_inode.
void encode_tree_inode_v1(const TreeInode& inode, const std::uint32_t* slots, std::uint8_t* record);
void encode_tree_inode_v2(const TreeInode& inode, const std::uint32_t* slots, std::uint8_t* record);

// Copies the tree into the filesystem (tree_writer.cpp): data, directories,
// symbolic links and indirect blocks into the free good zones, the inodes
// into the inode table. A source that changed since the walk ends the run.
void write_source_tree(Volinit& v, const SourceTree& tree);
// The bytes of the target the tree's zones will take: the free good zones
// from the first on, as the copy takes them.
std::vector<ByteRange> tree_ranges(const Volinit& v, const SourceTree& tree);

// Every write of a run with a tree, in order, once every check has passed;
// the superblock goes last, so a run that ends early leaves no filesystem.
void write_filesystem_with_tree(Volinit& v, const SourceTree& tree);

}  // namespace volinit
