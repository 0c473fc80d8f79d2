// SPDX-License-Identifier: GPL-2.0-or-later
// The copy of a planned source tree into the filesystem. The tree is walked
// again in the plan's order; each inode's data goes into the next free good
// zones in long writes, its indirect blocks behind it. Nothing of a file is
// kept but the copy buffer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "source_tree.h"

namespace volinit {

namespace {

constexpr std::size_t COPY_BUFFER = std::size_t{1} << 20;
// A run of at least this many blocks goes out from the copy buffer itself.
constexpr std::size_t DIRECT_RUN = 64;

// Zones are taken in ascending order, so small files, directories and
// indirect blocks mostly follow each other on the target: they are gathered
// here and go out in large writes.
struct Pending {
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(COPY_BUFFER);
    std::uint32_t first_zone = 0;
    std::size_t blocks = 0;
};

struct Copy {
    Copy(Volinit& run, const SourceTree& planned)
        : v(run), tree(planned), limits(tree_limits(run.settings)) {}
    Volinit& v;
    const SourceTree& tree;
    const TreeLimits limits;
    std::uint32_t cursor = 0;  // the next zone to look at
    std::uint64_t zones_used = 0;
    // One byte more than a read of whole blocks: the byte that tells a grown file.
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(COPY_BUFFER + 1);
    Pending out;
};

[[noreturn]] void changed(const Copy& c, const std::string& path) {
    fatal(c.v.settings, _("%s changed while it was copied"), path.c_str());
}

bool same_source(const TreeInode& ino, const struct stat& st) {
    return st.st_dev == ino.source_dev && st.st_ino == ino.source_ino &&
           st.st_ctim.tv_sec == ino.source_ctime.tv_sec &&
           st.st_ctim.tv_nsec == ino.source_ctime.tv_nsec;
}

std::uint32_t take_zone(void* context) {
    Copy& c = *static_cast<Copy*>(context);
    Tables& t = c.v.tables;
    while (c.cursor < t.zones && zone_bit_set(t, c.cursor))
        ++c.cursor;
    // The plan counted the zones against the good ones left: not reached.
    if (c.cursor >= t.zones || c.zones_used >= c.tree.zones)
        fatal(c.v.settings, "%s", _("not enough good blocks"));
    set_zone_bit(t, c.cursor);
    ++c.zones_used;
    return c.cursor++;
}

void write_at(const Copy& c, std::uint32_t zone, const std::uint8_t* data, std::size_t blocks) {
    const std::size_t bytes = blocks * c.limits.block_size;
    const auto at = static_cast<off_t>(std::uint64_t{zone} * c.limits.block_size);
    std::size_t done = 0;
    while (done < bytes) {
        const ssize_t n =
            pwrite(c.v.target.fd, data + done, bytes - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fatal(c.v.settings, _("unable to write the files to %s"), c.v.settings.device_name);
        done += static_cast<std::size_t>(n);
    }
}

void flush_pending(Copy& c) {
    if (c.out.blocks != 0)
        write_at(c, c.out.first_zone, c.out.bytes.data(), c.out.blocks);
    c.out.blocks = 0;
}

// Where the block for zone goes in the gathered writes.
std::uint8_t* room_for(Copy& c, std::uint32_t zone) {
    const std::size_t capacity = c.out.bytes.size() / c.limits.block_size;
    if (c.out.blocks != 0 && (zone != c.out.first_zone + c.out.blocks || c.out.blocks == capacity))
        flush_pending(c);
    if (c.out.blocks == 0)
        c.out.first_zone = zone;
    return c.out.bytes.data() + c.out.blocks++ * c.limits.block_size;
}

void write_blocks(Copy& c, std::uint32_t zone, const std::uint8_t* data, std::size_t blocks) {
    if (blocks >= DIRECT_RUN) {
        flush_pending(c);
        write_at(c, zone, data, blocks);
        return;
    }
    for (std::size_t i = 0; i < blocks; ++i)
        std::memcpy(room_for(c, zone + static_cast<std::uint32_t>(i)),
                    data + i * c.limits.block_size, c.limits.block_size);
}

void write_indirect(void* context, std::uint32_t zone, const std::uint8_t* block) {
    write_blocks(*static_cast<Copy*>(context), zone, block, 1);
}

// Places the blocks in the buffer as data blocks first..first + count of the
// file: their zones are taken first, then entered in the zone tree, so that
// an indirect block finished on the way lies behind them.
void place_blocks(Copy& c, IndirectBlocks& tree, std::uint32_t* slots, std::uint64_t first,
                  std::size_t count) {
    std::vector<std::uint32_t> zones(count);
    for (std::size_t i = 0; i < count; ++i)
        zones[i] = take_zone(&c);
    std::size_t run = 0;
    for (std::size_t i = 1; i <= count; ++i)
        if (i == count || zones[i] != zones[i - 1] + 1) {
            write_blocks(c, zones[run], c.buffer.data() + run * c.limits.block_size, i - run);
            run = i;
        }
    for (std::size_t i = 0; i < count; ++i)
        tree.add(first + i, zones[i], slots);
}

void put_inode(Copy& c, const TreeInode& ino, const std::uint32_t* slots) {
    Tables& t = c.v.tables;
    const Layout& layout = *c.v.settings.layout;
    set_inode_bit(t, ino.number);
    const std::size_t record = layout.block_size / layout.inodes_per_block;
    layout.encode_tree_inode(ino, slots, t.inode_table.get() + (ino.number - 1) * record);
}

// Contents that are in memory: a directory or a link's text.
void write_contents(Copy& c, const TreeInode& ino, const std::uint8_t* data, std::size_t bytes) {
    std::uint32_t slots[10]{};
    IndirectBlocks tree(c.limits.block_size, c.limits.zones_per_block, take_zone, write_indirect,
                        &c);
    const std::size_t block = c.limits.block_size;
    const std::size_t per_buffer = c.buffer.size() / block;
    const std::size_t blocks = (bytes + block - 1) / block;
    for (std::size_t first = 0; first < blocks; first += per_buffer) {
        const std::size_t count = std::min(per_buffer, blocks - first);
        const std::size_t from = first * block;
        const std::size_t length = std::min(bytes - from, count * block);
        std::memcpy(c.buffer.data(), data + from, length);
        std::memset(c.buffer.data() + length, 0, count * block - length);
        place_blocks(c, tree, slots, first, count);
    }
    tree.finish(slots);
    put_inode(c, ino, slots);
}

void copy_file(Copy& c, int dirfd, const TreeEntry& entry, const std::string& path) {
    const TreeInode& ino = c.tree.inodes[entry.inode];
    const int fd =
        open_source(dirfd, entry.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0)
        fatal(c.v.settings, _("cannot read %s: %s"), path.c_str(), std::strerror(errno));
    if (!S_ISREG(st.st_mode) || !same_source(ino, st) ||
        static_cast<std::uint64_t>(st.st_size) != ino.size)
        changed(c, path);
    if (ino.size > COPY_BUFFER)
        (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    const std::uint64_t block = c.limits.block_size;
    std::vector<Extent> runs;
    if (ino.sparse) {
        std::vector<Extent> bytes;
        if (!data_ranges(fd, ino.size, bytes))
            fatal(c.v.settings, _("cannot read %s: %s"), path.c_str(), std::strerror(errno));
        runs = block_runs(bytes, c.limits.block_size);
    } else if (ino.data_blocks != 0) {
        runs.push_back({0, ino.data_blocks});
    }
    std::uint64_t data_blocks = 0;
    for (const Extent& r : runs)
        data_blocks += r.end - r.start;
    if (data_blocks != ino.data_blocks)
        changed(c, path);

    std::uint32_t slots[10]{};
    IndirectBlocks tree(c.limits.block_size, c.limits.zones_per_block, take_zone, write_indirect,
                        &c);
    const std::uint64_t per_buffer = c.buffer.size() / block;
    bool end_seen = false;
    for (const Extent& r : runs)
        for (std::uint64_t first = r.start; first < r.end; first += per_buffer) {
            const auto count = static_cast<std::size_t>(std::min(per_buffer, r.end - first));
            const std::uint64_t from = first * block;
            const auto wanted =
                static_cast<std::size_t>(std::min<std::uint64_t>(ino.size - from, count * block));
            // At the end one byte more is asked: a file that grew shows here.
            const bool at_end = from + wanted == ino.size;
            const std::size_t asked = wanted + (at_end ? 1 : 0);
            std::size_t got = 0;
            while (got < asked) {
                const ssize_t n =
                    pread(fd, c.buffer.data() + got, asked - got, static_cast<off_t>(from + got));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    fatal(c.v.settings, _("cannot read %s: %s"), path.c_str(),
                          std::strerror(errno));
                got += static_cast<std::size_t>(n);
                if (got < wanted && n == 0)
                    changed(c, path);  // shorter than planned
                // A short read past the planned bytes is the end of the file.
                if (got >= wanted &&
                    static_cast<std::size_t>(n) < asked - (got - static_cast<std::size_t>(n)))
                    break;
            }
            if (got > wanted)
                changed(c, path);  // longer than planned
            end_seen = end_seen || at_end;
            std::memset(c.buffer.data() + wanted, 0,
                        static_cast<std::size_t>(count * block) - wanted);
            place_blocks(c, tree, slots, first, count);
        }
    tree.finish(slots);
    // Rewritten meanwhile: a file of one read was judged at its open and its end.
    if (!end_seen || ino.size > COPY_BUFFER) {
        if (fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) != ino.size ||
            !same_source(ino, st))
            changed(c, path);
    }
    close(fd);
    put_inode(c, ino, slots);
}

void copy_link(Copy& c, int dirfd, const TreeEntry& entry, const std::string& path) {
    const TreeInode& ino = c.tree.inodes[entry.inode];
    char text[MAX_SYMLINK_BYTES + 1];
    const ssize_t n = readlinkat(dirfd, entry.name.c_str(), text, sizeof text);
    if (n < 0 && errno != EINVAL)
        fatal(c.v.settings, _("cannot read %s: %s"), path.c_str(), std::strerror(errno));
    if (n < 0 || static_cast<std::uint64_t>(n) != ino.size)
        changed(c, path);
    write_contents(c, ino, reinterpret_cast<const std::uint8_t*>(text),
                   static_cast<std::size_t>(n));
}

void put_entry(const Copy& c, std::vector<std::uint8_t>& block, std::size_t index,
               std::uint32_t number, const std::string& name) {
    const std::size_t at = index * c.limits.dir_entry_size;
    const std::uint32_t width = c.limits.dir_entry_size - c.limits.name_length;
    for (std::uint32_t i = 0; i < width; ++i)
        block[at + i] = static_cast<std::uint8_t>(number >> (8 * i));
    std::memcpy(block.data() + at + width, name.data(), name.size());
}

void copy_directory(Copy& c, int dirfd, std::uint32_t dir, std::uint32_t parent,
                    const std::string& path) {
    const TreeInode& self = c.tree.inodes[dir];
    std::vector<std::uint8_t> contents(static_cast<std::size_t>(self.size), 0);
    std::size_t slot = 0;
    put_entry(c, contents, slot++, self.number, ".");
    put_entry(c, contents, slot++, parent, "..");
    if (dir == 0 && c.tree.badblocks_name)
        put_entry(c, contents, slot++, BAD_BLOCK_INODE, ".badblocks");
    for (std::uint32_t i = 0; i < self.children; ++i) {
        const TreeEntry& e = c.tree.entries[self.first_child + i];
        put_entry(c, contents, slot++, c.tree.inodes[e.inode].number, e.name);
    }
    write_contents(c, self, contents.data(), contents.size());
    contents = {};

    for (std::uint32_t i = 0; i < self.children; ++i) {
        const TreeEntry& e = c.tree.entries[self.first_child + i];
        if (!e.first_name)
            continue;
        const TreeInode& ino = c.tree.inodes[e.inode];
        const std::string child = path + "/" + e.name;
        static const std::uint32_t no_zones[10]{};
        std::uint32_t device[10]{};
        switch (ino.mode & S_IFMT) {
            case S_IFREG:
                copy_file(c, dirfd, e, child);
                break;
            case S_IFLNK:
                copy_link(c, dirfd, e, child);
                break;
            case S_IFCHR:
            case S_IFBLK:
                device[0] = ino.device;
                put_inode(c, ino, device);
                break;
            case S_IFDIR:
                break;  // below, once this directory's files are in
            default:
                put_inode(c, ino, no_zones);
                break;
        }
    }
    for (std::uint32_t i = 0; i < self.children; ++i) {
        const TreeEntry& e = c.tree.entries[self.first_child + i];
        const TreeInode& ino = c.tree.inodes[e.inode];
        if (!S_ISDIR(ino.mode))
            continue;
        const std::string child = path + "/" + e.name;
        const int fd =
            open_source(dirfd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || fstat(fd, &st) != 0)
            fatal(c.v.settings, _("cannot read %s: %s"), child.c_str(), std::strerror(errno));
        if (!same_source(ino, st))
            changed(c, child);
        copy_directory(c, fd, e.inode, self.number, child);
        close(fd);
    }
}

}  // namespace

void write_source_tree(Volinit& v, const SourceTree& tree) {
    Copy c(v, tree);
    c.cursor = v.tables.figures.firstdatazone;
    const std::string path = v.settings.source_dir;
    const int fd = open_source(AT_FDCWD, v.settings.source_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0)
        fatal(v.settings, _("cannot read %s: %s"), path.c_str(), std::strerror(errno));
    if (!same_source(tree.inodes[0], st))
        changed(c, path);
    copy_directory(c, fd, 0, ROOT_INODE, path);
    close(fd);
    flush_pending(c);
    if (c.zones_used != tree.zones)
        fatal(v.settings, _("%s changed while it was copied"), path.c_str());
}

std::vector<ByteRange> tree_ranges(const Volinit& v, const SourceTree& tree) {
    const Tables& t = v.tables;
    const std::uint64_t block = v.settings.block_size();
    // Past the zones the bad-block file's indirect blocks take (the root's
    // zone, which ranges_written also counts, is the tree's first).
    std::uint64_t wanted = tree.zones;
    for (std::uint64_t bad = static_cast<std::uint64_t>(t.bad_block_count),
                       k = zones_taken(*v.settings.layout, bad);
         k > 1; --k)
        ++wanted;
    std::vector<ByteRange> ranges;
    std::uint32_t zone = t.figures.firstdatazone;
    while (wanted > 0 && zone < t.zones) {
        // One range a run of good zones: a bad block is not written.
        while (zone < t.zones && zone_bit_set(t, zone))
            ++zone;
        const std::uint32_t first = zone;
        while (wanted > 0 && zone < t.zones && !zone_bit_set(t, zone)) {
            ++zone;
            --wanted;
        }
        if (zone > first)
            ranges.push_back({first * block, zone * block});
    }
    return ranges;
}

void write_filesystem_with_tree(Volinit& v, const SourceTree& tree) {
    const Settings& s = v.settings;
    // Until the superblock goes out last, what the target holds is no
    // filesystem: a run ended by a changed source leaves none behind.
    invalidate_superblock(s, v.target);
    s.layout->build_bad_block_inode(v);
    commit_allocated_zones(v.allocator, v.tables);
    // Before the tree's zones are marked: every zone still free is erased.
    erase_signatures(v);
    write_source_tree(v, tree);
    write_tables_but_superblock(s, v.target, v.tables);
    flush_filesystem(s, v.target);
    write_superblock(s, v.target, v.tables);
}

void encode_tree_inode_v1(const TreeInode& ino, const std::uint32_t* slots, std::uint8_t* record) {
    InodeV1 r{};
    r.i_mode.set(ino.mode);
    r.i_uid.set(ino.uid);
    r.i_size.set(static_cast<std::uint32_t>(ino.size));
    r.i_time.set(ino.mtime);  // the one time, which the kernel reads as all three
    r.i_gid = static_cast<std::uint8_t>(ino.gid);
    r.i_nlinks = static_cast<std::uint8_t>(ino.links);
    for (std::uint32_t i = 0; i < 9; ++i)
        r.i_zone[i].set(slots[i]);
    std::memcpy(record, &r, sizeof r);
}

void encode_tree_inode_v2(const TreeInode& ino, const std::uint32_t* slots, std::uint8_t* record) {
    InodeV2 r{};
    r.i_mode.set(ino.mode);
    r.i_nlinks.set(ino.links);
    r.i_uid.set(ino.uid);
    r.i_gid.set(ino.gid);
    r.i_size.set(static_cast<std::uint32_t>(ino.size));
    r.i_atime.set(ino.atime);
    r.i_mtime.set(ino.mtime);
    r.i_ctime.set(ino.ctime);
    for (std::uint32_t i = 0; i < 10; ++i)
        r.i_zone[i].set(slots[i]);
    std::memcpy(record, &r, sizeof r);
}

}  // namespace volinit
