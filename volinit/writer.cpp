// SPDX-License-Identifier: GPL-2.0-or-later
// The root directory, and every write the builder makes.
#include <unistd.h>

#include <cstring>
#include <type_traits>

#include "volinit.h"

namespace volinit {

namespace {

void put_entry(Volinit& v, int index, std::uint16_t inode, const char* name) {
    std::uint8_t* entry = v.root_block + index * v.dir_entry_size;
    entry[0] = static_cast<std::uint8_t>(inode);
    entry[1] = static_cast<std::uint8_t>(inode >> 8);
    std::memcpy(entry + 2, name, std::strlen(name));
}

template <typename Layout>
void build_root_inode(Volinit& v) {
    set_inode_bit(v, ROOT_INODE);
    std::uint32_t zone = next_free_zone(v);
    typename Layout::Inode inode{};
    inode.i_zone[0].set(zone);
    auto now = inode_time(v);
    Layout::set_links_and_times(inode, 2, now);
    if (v.bad_block_count != 0) {
        inode.i_size.set(static_cast<std::uint32_t>(3 * v.dir_entry_size));
    } else {
        inode.i_size.set(static_cast<std::uint32_t>(2 * v.dir_entry_size));
        put_entry(v, 2, 0, "");
    }
    inode.i_mode.set(MODE_ROOT_DIRECTORY);
    inode.i_uid.set(getuid());
    if (inode.i_uid.get() != 0) {
        if constexpr (std::is_same_v<Layout, LayoutV1>)
            inode.i_gid = static_cast<std::uint8_t>(getgid());
        else
            inode.i_gid.set(getgid());
    }
    std::memcpy(v.inode_table + (ROOT_INODE - 1) * sizeof inode, &inode, sizeof inode);
    write_block(v, zone, v.root_block);
}

// One write call for the whole area, as the format's areas are contiguous.
void write_area(const Volinit& v, const void* data, std::size_t bytes, const char* failure) {
    if (write(v.device_fd, data, bytes) != static_cast<ssize_t>(bytes))
        fatal(v, "%s", failure);
}

}  // namespace

void fill_root_block(Volinit& v) {
    std::memset(v.root_block, 0, sizeof v.root_block);
    put_entry(v, 0, ROOT_INODE, ".");
    put_entry(v, 1, ROOT_INODE, "..");
    put_entry(v, 2, BAD_BLOCK_INODE, ".badblocks");
}

void build_root_inode_v1(Volinit& v) {
    build_root_inode<LayoutV1>(v);
}
void build_root_inode_v2(Volinit& v) {
    build_root_inode<LayoutV2>(v);
}

void write_block(const Volinit& v, std::uint32_t zone, const std::uint8_t* data) {
    auto position = static_cast<off_t>(std::uint64_t{zone} * BLOCK_SIZE);
    if (lseek(v.device_fd, position, SEEK_SET) != position)
        fatal(v, "%s", _("seek failed in write_block"));
    if (write(v.device_fd, data, BLOCK_SIZE) != BLOCK_SIZE)
        fatal(v, "%s", _("write failed in write_block"));
}

void write_tables(Volinit& v) {
    std::uint16_t state = v.super.s_state.get();
    v.super.s_state.set((state | STATE_VALID) & ~STATE_ERRORS);
    if (lseek(v.device_fd, 0, SEEK_SET) != 0)
        fatal(v, "%s", _("seek to boot block failed in write_tables"));
    write_area(v, v.boot_block, BOOT_BLOCK_SIZE, _("unable to clear boot sector"));
    if (lseek(v.device_fd, BLOCK_SIZE, SEEK_SET) != BLOCK_SIZE)
        fatal(v, "%s", _("seek failed in write_tables"));
    write_area(v, &v.super, sizeof v.super, _("unable to write super-block"));
    write_area(v, v.inode_map, std::size_t{v.super.s_imap_blocks.get()} * BLOCK_SIZE,
               _("unable to write inode map"));
    write_area(v, v.zone_map, std::size_t{v.super.s_zmap_blocks.get()} * BLOCK_SIZE,
               _("unable to write zone map"));
    write_area(v, v.inode_table, std::size_t{v.inode_blocks} * BLOCK_SIZE,
               _("unable to write inodes"));
    erase_signatures(v);
    // A write the medium refuses may only show at write-back: make it show here.
    if (fsync(v.device_fd) != 0)
        fatal(v, _("unable to flush the filesystem to %s"), v.device_name);
}

}  // namespace volinit
