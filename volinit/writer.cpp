// SPDX-License-Identifier: GPL-2.0-or-later
// The root directory, and every write the builder makes.
#include <unistd.h>

#include <cstring>

#include "volinit.h"

namespace volinit {

namespace {

// The inode number in the layout's width (16 or 32 bits), then the name.
void put_entry(const Settings& s, Tables& t, int index, std::uint32_t inode, const char* name) {
    std::uint8_t* entry = t.root_block + index * s.dir_entry_size();
    const std::uint32_t width = s.layout->inode_number_bytes;
    for (std::uint32_t i = 0; i < width; ++i)
        entry[i] = static_cast<std::uint8_t>(inode >> (8 * i));
    std::memcpy(entry + width, name, std::strlen(name));
}

// One write call for the whole area, as the format's areas are contiguous.
void write_area(const Settings& s, const Target& t, const void* data, std::size_t bytes,
                const char* failure) {
    if (write(t.fd, data, bytes) != static_cast<ssize_t>(bytes))
        fatal(s, "%s", failure);
}

// The root directory's inode in the layout's inode record.
template <typename Inode>
void build_root_inode_of(Volinit& v) {
    const Settings& s = v.settings;
    Tables& t = v.tables;
    set_inode_bit(t, ROOT_INODE);
    std::uint32_t zone = next_free_zone(s, t, v.allocator);
    Inode inode{};
    inode.i_zone[0].set(zone);
    auto now = inode_time(s);
    set_links_and_times(inode, 2, now);
    if (t.bad_block_count != 0) {
        inode.i_size.set(static_cast<std::uint32_t>(3 * s.dir_entry_size()));
    } else {
        inode.i_size.set(static_cast<std::uint32_t>(2 * s.dir_entry_size()));
        // The size leaves the third entry out, and its inode number is
        // cleared; its name bytes stay past the end, where no reader looks, so
        // the block is the same bytes with and without bad blocks but for
        // that inode number.
        put_entry(s, t, 2, 0, "");
    }
    inode.i_mode.set(MODE_ROOT_DIRECTORY);
    // -U: root's, as every entry of a tree is.
    inode.i_uid.set(s.all_root ? 0 : getuid());
    if (inode.i_uid.get() != 0)
        set_gid(inode, getgid());
    store_inode(t, ROOT_INODE, inode);
    write_block(s, v.target, zone, t.root_block);
}

}  // namespace

void fill_root_block(const Settings& s, Tables& t) {
    std::memset(t.root_block, 0, sizeof t.root_block);
    put_entry(s, t, 0, ROOT_INODE, ".");
    put_entry(s, t, 1, ROOT_INODE, "..");
    put_entry(s, t, 2, BAD_BLOCK_INODE, ".badblocks");
}

void build_root_inode_v1(Volinit& v) {
    build_root_inode_of<InodeV1>(v);
}
void build_root_inode_v2(Volinit& v) {
    build_root_inode_of<InodeV2>(v);
}

void write_block(const Settings& s, const Target& t, std::uint32_t zone, const std::uint8_t* data) {
    const std::uint32_t block = s.block_size();
    auto position = static_cast<off_t>(std::uint64_t{zone} * block);
    if (lseek(t.fd, position, SEEK_SET) != position)
        fatal(s, "%s", _("seek failed in write_block"));
    if (write(t.fd, data, block) != static_cast<ssize_t>(block))
        fatal(s, "%s", _("write failed in write_block"));
}

namespace {

void write_boot_area(const Settings& s, const Target& t, const Tables& tables) {
    if (lseek(t.fd, 0, SEEK_SET) != 0)
        fatal(s, "%s", _("seek to boot block failed in write_tables"));
    write_area(s, t, tables.boot_block, tables.boot_bytes, _("unable to clear boot sector"));
}

void write_maps_and_inodes(const Settings& s, const Target& t, const Tables& tables) {
    const std::size_t block = s.block_size();
    write_area(s, t, tables.inode_map.get(), std::size_t{tables.figures.imap_blocks} * block,
               _("unable to write inode map"));
    write_area(s, t, tables.zone_map.get(), std::size_t{tables.figures.zmap_blocks} * block,
               _("unable to write zone map"));
    write_area(s, t, tables.inode_table.get(), std::size_t{tables.figures.inode_blocks} * block,
               _("unable to write inodes"));
}

// The inode map begins at block 2. With larger blocks the superblock lies
// inside block 0, and the rest of block 0 and block 1 are left as found, as
// bytes 512 to 1023 are.
void seek_to_maps(const Settings& s, const Target& t) {
    const auto maps_at = static_cast<off_t>(2 * std::size_t{s.block_size()});
    if (lseek(t.fd, maps_at, SEEK_SET) != maps_at)
        fatal(s, "%s", _("seek failed in write_tables"));
}

}  // namespace

void write_superblock(const Settings& s, const Target& t, const Tables& tables) {
    SuperBlockBytes super;
    s.layout->encode_superblock(s, tables, super);
    if (lseek(t.fd, SUPER_BLOCK_OFFSET, SEEK_SET) != SUPER_BLOCK_OFFSET)
        fatal(s, "%s", _("seek failed in write_tables"));
    write_area(s, t, super.data(), super.size(), _("unable to write super-block"));
}

void write_tables(const Settings& s, const Target& t, const Tables& tables) {
    write_boot_area(s, t, tables);
    write_superblock(s, t, tables);
    if (2 * s.block_size() != SUPER_BLOCK_OFFSET + SUPER_BLOCK_SIZE)
        seek_to_maps(s, t);
    write_maps_and_inodes(s, t, tables);
}

void invalidate_superblock(const Settings& s, const Target& t) {
    static const std::uint8_t zeros[SUPER_BLOCK_SIZE]{};
    if (pwrite(t.fd, zeros, sizeof zeros, SUPER_BLOCK_OFFSET) != static_cast<ssize_t>(sizeof zeros))
        fatal(s, "%s", _("unable to write super-block"));
}

void write_tables_but_superblock(const Settings& s, const Target& t, const Tables& tables) {
    write_boot_area(s, t, tables);
    seek_to_maps(s, t);
    write_maps_and_inodes(s, t, tables);
}

void flush_filesystem(const Settings& s, const Target& t) {
    // A write the medium refuses may only show at write-back: make it show here.
    if (fsync(t.fd) != 0)
        fatal(s, _("unable to flush the filesystem to %s"), s.device_name);
}

}  // namespace volinit
