// SPDX-License-Identifier: GPL-2.0-or-later
// The root directory, and every write the builder makes.
#include <unistd.h>

#include <cstring>

#include "volinit.h"

namespace volinit {

namespace {

void put_entry(const Settings& s, Tables& t, int index, std::uint16_t inode, const char* name) {
    std::uint8_t* entry = t.root_block + index * s.dir_entry_size();
    entry[0] = static_cast<std::uint8_t>(inode);
    entry[1] = static_cast<std::uint8_t>(inode >> 8);
    std::memcpy(entry + 2, name, std::strlen(name));
}

template <typename Layout>
void build_root_inode(Volinit& v) {
    const Settings& s = v.settings;
    Tables& t = v.tables;
    set_inode_bit(t, ROOT_INODE);
    std::uint32_t zone = next_free_zone(s, t, v.allocator);
    typename Layout::Inode inode{};
    inode.i_zone[0].set(zone);
    auto now = inode_time(s);
    Layout::set_links_and_times(inode, 2, now);
    if (t.bad_block_count != 0) {
        inode.i_size.set(static_cast<std::uint32_t>(3 * s.dir_entry_size()));
    } else {
        inode.i_size.set(static_cast<std::uint32_t>(2 * s.dir_entry_size()));
        // The size leaves the third entry out, and its inode number is
        // cleared; its name bytes stay past the end, where no reader looks, so
        // the block is byte for byte the one volinit has always written.
        put_entry(s, t, 2, 0, "");
    }
    inode.i_mode.set(MODE_ROOT_DIRECTORY);
    inode.i_uid.set(getuid());
    if (inode.i_uid.get() != 0)
        Layout::set_gid(inode, getgid());
    std::memcpy(t.inode_table.get() + (ROOT_INODE - 1) * sizeof inode, &inode, sizeof inode);
    write_block(s, v.target, zone, t.root_block);
}

// One write call for the whole area, as the format's areas are contiguous.
void write_area(const Settings& s, const Target& t, const void* data, std::size_t bytes,
                const char* failure) {
    if (write(t.fd, data, bytes) != static_cast<ssize_t>(bytes))
        fatal(s, "%s", failure);
}

}  // namespace

void fill_root_block(const Settings& s, Tables& t) {
    std::memset(t.root_block, 0, sizeof t.root_block);
    put_entry(s, t, 0, ROOT_INODE, ".");
    put_entry(s, t, 1, ROOT_INODE, "..");
    put_entry(s, t, 2, BAD_BLOCK_INODE, ".badblocks");
}

void build_root_inode_v1(Volinit& v) {
    build_root_inode<LayoutV1>(v);
}
void build_root_inode_v2(Volinit& v) {
    build_root_inode<LayoutV2>(v);
}

void write_block(const Settings& s, const Target& t, std::uint32_t zone, const std::uint8_t* data) {
    auto position = static_cast<off_t>(std::uint64_t{zone} * BLOCK_SIZE);
    if (lseek(t.fd, position, SEEK_SET) != position)
        fatal(s, "%s", _("seek failed in write_block"));
    if (write(t.fd, data, BLOCK_SIZE) != BLOCK_SIZE)
        fatal(s, "%s", _("write failed in write_block"));
}

void write_tables(const Settings& s, const Target& t, const Tables& tables) {
    SuperBlock super;
    s.layout->encode_superblock(tables, s.magic(), super);
    if (lseek(t.fd, 0, SEEK_SET) != 0)
        fatal(s, "%s", _("seek to boot block failed in write_tables"));
    write_area(s, t, tables.boot_block, BOOT_BLOCK_SIZE, _("unable to clear boot sector"));
    if (lseek(t.fd, BLOCK_SIZE, SEEK_SET) != BLOCK_SIZE)
        fatal(s, "%s", _("seek failed in write_tables"));
    write_area(s, t, &super, sizeof super, _("unable to write super-block"));
    write_area(s, t, tables.inode_map.get(), std::size_t{tables.figures.imap_blocks} * BLOCK_SIZE,
               _("unable to write inode map"));
    write_area(s, t, tables.zone_map.get(), std::size_t{tables.figures.zmap_blocks} * BLOCK_SIZE,
               _("unable to write zone map"));
    write_area(s, t, tables.inode_table.get(),
               std::size_t{tables.figures.inode_blocks} * BLOCK_SIZE, _("unable to write inodes"));
    // A write the medium refuses may only show at write-back: make it show here.
    if (fsync(t.fd) != 0)
        fatal(s, _("unable to flush the filesystem to %s"), s.device_name);
}

}  // namespace volinit
