// SPDX-License-Identifier: GPL-2.0-or-later
// The walk of the source tree (-d). It reads through directory descriptors
// and never follows a symbolic link, so it cannot leave the tree; it checks
// every entry against what the layout's fields hold and counts the inodes and
// zones the tree takes, all before the target is written.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "source_tree.h"

namespace volinit {

// Gathers the bounds the walk and zones_for work with into one value, so the checks below need not
// know which layout is in use.
TreeLimits tree_limits(const Settings& s) {
    const Layout& layout = *s.layout;
    TreeLimits l;
    l.block_size = layout.block_size;
    l.zones_per_block = layout.zones_per_block;
    l.zone_slots = layout.zone_slots;
    l.name_length = static_cast<std::uint32_t>(s.name_length);
    l.dir_entry_size = static_cast<std::uint32_t>(s.dir_entry_size());
    l.max_size = layout.max_size;
    l.max_links = layout.most_links;
    l.max_uid = 65535;  // 16 bits in every inode record
    l.max_gid = layout.largest_gid;
    l.max_inodes = layout.largest_inode_count;
    l.one_time = layout.one_time;
    return l;
}

// O_NOATIME keeps the reading from changing the source's own access times. Linux grants it to the
// file's owner or a privileged caller and answers EPERM to others, so that one error leads to a
// second try without the flag. On failure the result is negative and errno is that of the last
// open tried.
int open_source(int dirfd, const char* name, int flags) {
    const int fd = openat(dirfd, name, flags | O_NOATIME);
    if (fd >= 0 || errno != EPERM)
        return fd;
    return openat(dirfd, name, flags);
}

namespace {

// What the recursion shares. Tree inodes are named by their index in tree.inodes, not by
// reference, since the vector grows during the walk and may move its elements.
struct Walk {
    const Settings& s;
    const TreeLimits limits;
    SourceTree& tree;
    std::map<std::pair<dev_t, ino_t>, std::uint32_t> linked;  // source inode -> tree inode
    bool target_known = false;
    dev_t target_dev = 0;
    ino_t target_ino = 0;
    // With clamp set, a time later than epoch is stored as epoch; earlier times stay as they are.
    bool clamp = false;
    std::uint32_t epoch = 0;
};

[[noreturn]] void unreadable(const Settings& s, const std::string& path, int error) {
    fatal(s, _("cannot read %s: %s"), path.c_str(), std::strerror(error));
}

// The clamp comes before the range check, so a time too large for 32 bits passes when the epoch
// lowers it. With epoch 1000, a time of 5000 is stored as 1000 and one of 900 stays 900; a
// negative time ends the run either way.
std::uint32_t stored_time(const Walk& w, const std::string& path, const struct timespec& t) {
    std::int64_t seconds = t.tv_sec;
    if (w.clamp && seconds > std::int64_t{w.epoch})
        seconds = w.epoch;
    if (seconds < 0 || seconds > std::int64_t{UINT32_MAX})
        fatal(w.s, _("%s: its time %lld is outside what the filesystem holds (0 to %lu)"),
              path.c_str(), static_cast<long long>(seconds),
              static_cast<unsigned long>(UINT32_MAX));
    return static_cast<std::uint32_t>(seconds);
}

// Fills what does not depend on the walk: mode, source identity, owner, times and device number.
// The link count, size and zones are left to the caller.
TreeInode inode_of(const Walk& w, const std::string& path, const struct stat& st) {
    const Settings& s = w.s;
    TreeInode ino;
    ino.mode = st.st_mode & 0xFFFF;
    // walk_directory compares this pair with the directory it later opens, to know that it is
    // still the one recorded here.
    ino.source_dev = st.st_dev;
    ino.source_ino = st.st_ino;
    ino.source_ctime = st.st_ctim;
    // The owner is replaced before the limits are tested, so with all_root a large uid or gid in
    // the source does not end the run.
    ino.uid = w.s.all_root ? 0 : st.st_uid;
    ino.gid = w.s.all_root ? 0 : st.st_gid;
    if (ino.uid > w.limits.max_uid)
        fatal(s, _("%s: its owner %lu is beyond the largest this layout holds, %lu"), path.c_str(),
              static_cast<unsigned long>(ino.uid), static_cast<unsigned long>(w.limits.max_uid));
    if (ino.gid > w.limits.max_gid)
        fatal(s, _("%s: its group %lu is beyond the largest this layout holds, %lu"), path.c_str(),
              static_cast<unsigned long>(ino.gid), static_cast<unsigned long>(w.limits.max_gid));
    ino.mtime = stored_time(w, path, st.st_mtim);
    // A layout with a single time gets mtime in all three fields; the source's atime and ctime are
    // then not range-checked, as they would not be stored.
    if (w.limits.one_time) {
        ino.atime = ino.ctime = ino.mtime;
    } else {
        ino.atime = stored_time(w, path, st.st_atim);
        ino.ctime = stored_time(w, path, st.st_ctim);
    }
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        const unsigned long major_number = major(st.st_rdev), minor_number = minor(st.st_rdev);
        if (major_number > 255 || minor_number > 255)
            fatal(s,
                  _("%s: its device number %lu:%lu is beyond what the filesystem holds "
                    "(major and minor at most 255)"),
                  path.c_str(), major_number, minor_number);
        // The major number goes in the high byte and the minor in the low one: 8:1 becomes 8 * 256
        // + 1 = 2049. The test above keeps the minor from spilling into the major.
        ino.device = static_cast<std::uint32_t>(major_number * 256 + minor_number);
    }
    return ino;
}

void refuse_size(const Walk& w, const std::string& path, std::uint64_t size) {
    if (size > w.limits.max_size)
        fatal(w.s, _("%s: its %llu bytes are more than the largest file this layout holds, %llu"),
              path.c_str(), static_cast<unsigned long long>(size),
              static_cast<unsigned long long>(w.limits.max_size));
}

// A file's data blocks, holes left out where the source has them.
void plan_file(const Walk& w, int dirfd, const char* name, const std::string& path,
               const struct stat& st, TreeInode& ino) {
    ino.size = static_cast<std::uint64_t>(st.st_size);
    refuse_size(w, path, ino.size);
    // Rounded up: with 1024-byte blocks, 1025 bytes take 2 blocks and an empty file takes none.
    const std::uint64_t blocks = (ino.size + w.limits.block_size - 1) / w.limits.block_size;
    std::vector<Extent> runs;
    // Fewer blocks allocated than the size needs: it may have holes.
    if (static_cast<std::uint64_t>(st.st_blocks) * 512 < ino.size) {
        // The name may have changed since it was examined: O_NONBLOCK keeps the open from waiting
        // on a FIFO now in its place, and O_NOFOLLOW makes it fail on a symbolic link.
        const int fd = open_source(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            unreadable(w.s, path, errno);
        std::vector<Extent> bytes;
        if (!data_ranges(fd, ino.size, bytes))
            unreadable(w.s, path, errno);
        close(fd);
        runs = block_runs(bytes, w.limits.block_size);
        // Set on the strength of the allocated block count, even if the ranges found turn out to
        // cover the whole file.
        ino.sparse = true;
    } else {
        // Not opened until the copy: whether it can be read is asked now,
        // before anything is written.
        if (faccessat(dirfd, name, R_OK, AT_EACCESS) != 0)
            unreadable(w.s, path, errno);
        if (blocks != 0)
            runs.push_back({0, blocks});
    }
    // Counts the blocks in the runs, so for a file with holes it can be less than the blocks its
    // size spans.
    ino.data_blocks = 0;
    for (const Extent& r : runs)
        ino.data_blocks += r.end - r.start;
    ino.zones = zones_for(runs, w.limits);
}

// Plans contents without holes, a directory's entries or a link's text, as one run from block 0.
// The size must be set before the call.
void plan_contents(const Walk& w, TreeInode& ino) {
    const std::uint64_t blocks = (ino.size + w.limits.block_size - 1) / w.limits.block_size;
    ino.data_blocks = blocks;
    std::vector<Extent> runs;
    if (blocks != 0)
        runs.push_back({0, blocks});
    ino.zones = zones_for(runs, w.limits);
}

// Returns the index in tree.inodes, not the inode number. The root must be added first, at index
// 0; after it, index 1 gets number 3, index 2 number 4, and so on.
std::uint32_t add_inode(Walk& w, TreeInode ino) {
    // Inode 2 is the bad-block file's, whether or not there are bad blocks.
    ino.number =
        w.tree.inodes.empty() ? ROOT_INODE : static_cast<std::uint32_t>(w.tree.inodes.size()) + 2;
    w.tree.inodes.push_back(ino);
    return static_cast<std::uint32_t>(w.tree.inodes.size() - 1);
}

// Records a whole directory before entering its subdirectories, so that its children lie side by
// side in tree.entries and first_child with a count describes them. The caller keeps dirfd and
// closes it.
void walk_directory(Walk& w, int dirfd, std::uint32_t dir, const std::string& path) {
    std::vector<std::string> names;
    {
        // closedir closes the descriptor the stream was made from; the copy leaves dirfd open for
        // the lookups below.
        const int listing = dup(dirfd);
        DIR* d = listing >= 0 ? fdopendir(listing) : nullptr;
        if (d == nullptr)
            unreadable(w.s, path, errno);
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared again before each further call, since the work in between may change it.
        errno = 0;
        while (const struct dirent* e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
            errno = 0;
        }
        if (errno != 0)
            unreadable(w.s, path, errno);
        closedir(d);
    }
    // Byte order, so the host's listing order never shows in the image.
    std::sort(names.begin(), names.end());

    // Held back until the loop is over: entering a subdirectory at once would put its entries
    // among this directory's.
    std::vector<std::pair<std::uint32_t, std::string>> subdirectories;
    const auto first_child = static_cast<std::uint32_t>(w.tree.entries.size());
    for (const std::string& name : names) {
        const std::string child = path + "/" + name;
        struct stat st {};
        if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            unreadable(w.s, child, errno);
        // Sockets and the target are passed over before the name length is tested, so a long name
        // on one of them does not end the run.
        if (S_ISSOCK(st.st_mode)) {
            std::fprintf(stderr, "%s: ", w.s.program_name);
            std::fprintf(stderr,
                         _("%s is a socket, which a MINIX filesystem cannot hold; left out"),
                         child.c_str());
            std::fputc('\n', stderr);
            continue;
        }
        // Compared by device and inode, so the image is recognised under whatever name it has in
        // the tree.
        if (w.target_known && st.st_dev == w.target_dev && st.st_ino == w.target_ino) {
            std::fprintf(stderr, "%s: ", w.s.program_name);
            std::fprintf(stderr, _("%s is the target itself; left out"), child.c_str());
            std::fputc('\n', stderr);
            continue;
        }
        if (name.size() > w.limits.name_length)
            fatal(w.s, _("%s: the name is longer than the %lu characters this layout holds"),
                  child.c_str(), static_cast<unsigned long>(w.limits.name_length));
        TreeEntry entry;
        entry.name = name;
        // A directory's link count exceeds 1 because of its own "." and its subdirectories, not
        // because of further names, so directories are not looked up.
        const bool shared = !S_ISDIR(st.st_mode) && st.st_nlink > 1;
        if (shared) {
            auto found = w.linked.find({st.st_dev, st.st_ino});
            if (found != w.linked.end()) {
                // A further name of a file already planned: it adds an entry and a link, but no
                // inode and no zones.
                entry.inode = found->second;
                ++w.tree.inodes[found->second].links;
                w.tree.entries.push_back(entry);
                continue;
            }
        }
        TreeInode ino = inode_of(w, child, st);
        // Counts names met in the tree, not st_nlink: a file with three links, two of them inside
        // the tree, ends with 2.
        ino.links = 1;
        if (S_ISREG(st.st_mode)) {
            plan_file(w, dirfd, name.c_str(), child, st, ino);
        } else if (S_ISLNK(st.st_mode)) {
            // One byte more than the limit, because readlinkat cuts a long text short without an
            // error: a result of MAX_SYMLINK_BYTES + 1 shows that the text is too long.
            char text[MAX_SYMLINK_BYTES + 1];
            const ssize_t n = readlinkat(dirfd, name.c_str(), text, sizeof text);
            if (n < 0)
                unreadable(w.s, child, errno);
            if (static_cast<std::uint64_t>(n) > MAX_SYMLINK_BYTES)
                fatal(w.s, _("%s: the link's text is longer than the %lu bytes the kernel reads"),
                      child.c_str(), static_cast<unsigned long>(MAX_SYMLINK_BYTES));
            ino.size = static_cast<std::uint64_t>(n);
            plan_contents(w, ino);
        } else if (S_ISDIR(st.st_mode)) {
            // Its name in the parent and its own "."; the ".." of each subdirectory is added as
            // that subdirectory is met.
            ino.links = 2;
        } else if (!S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode) && !S_ISFIFO(st.st_mode)) {
            fatal(w.s, _("%s: an entry of a kind the filesystem cannot hold"), child.c_str());
        }
        entry.inode = add_inode(w, ino);
        entry.first_name = true;
        if (shared)
            w.linked.emplace(std::make_pair(st.st_dev, st.st_ino), entry.inode);
        if (S_ISDIR(st.st_mode)) {
            subdirectories.emplace_back(entry.inode, child);
            ++w.tree.inodes[dir].links;
        }
        w.tree.entries.push_back(entry);
    }
    // Taken only now, after the loop's add_inode calls, which could have moved the vector's
    // elements and left an earlier reference dangling.
    TreeInode& self = w.tree.inodes[dir];
    self.first_child = first_child;
    self.children = static_cast<std::uint32_t>(w.tree.entries.size()) - first_child;
    // The 2 stands for "." and "..", which are not in tree.entries: 3 children with 16-byte
    // entries make 80 bytes.
    self.size = (std::uint64_t{self.children} + 2) * w.limits.dir_entry_size;
    refuse_size(w, path, self.size);
    plan_contents(w, self);

    for (const auto& [index, child] : subdirectories) {
        // Cuts the path and its slash off again, since the open is relative to dirfd: "src/lib"
        // under "src" gives "lib".
        const std::string name = child.substr(path.size() + 1);
        const int fd =
            open_source(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || fstat(fd, &st) != 0)
            unreadable(w.s, child, errno);
        // The directory was examined by name and opened later; if another has taken its place, the
        // recorded inode would not match the contents read.
        if (st.st_dev != w.tree.inodes[index].source_dev ||
            st.st_ino != w.tree.inodes[index].source_ino)
            fatal(w.s, _("%s changed while it was read"), child.c_str());
        // The descriptor stays open until the subtree is done, so the number of open descriptors
        // grows with the depth of the tree.
        walk_directory(w, fd, index, child);
        close(fd);
    }
}

}  // namespace

// Sets up the clamp and the target's identity, adds the root, walks, and then checks the totals
// that are known only at the end.
void walk_source_tree(const Settings& s, SourceTree& tree) {
    Walk w{s, tree_limits(s), tree, {}};
    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch != nullptr && *epoch != '\0') {
        check_source_date_epoch(s);
        w.clamp = parse_epoch(epoch, &w.epoch);
    }
    struct stat target {};
    // If the target cannot be examined, target_known stays false and no entry is left out on its
    // account.
    if (stat(s.device_name, &target) == 0) {
        w.target_known = true;
        w.target_dev = target.st_dev;
        w.target_ino = target.st_ino;
    }
    const std::string path = s.source_dir;
    // Without O_NOFOLLOW, unlike the opens inside the tree: the source directory named by the user
    // may itself be a symbolic link.
    const int fd = open_source(AT_FDCWD, s.source_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0)
        unreadable(s, path, errno);
    TreeInode root = inode_of(w, path, st);
    root.links = 2;
    add_inode(w, root);
    walk_directory(w, fd, 0, path);
    close(fd);

    for (const TreeInode& ino : tree.inodes)
        if (ino.links > w.limits.max_links) {
            // Named by its first name: the walk keeps no paths.
            std::string name = path;
            // Comparing addresses finds the entry that first named this inode. The root has no
            // entry, so it keeps the source path as its name.
            for (const TreeEntry& e : tree.entries)
                if (e.first_name && &tree.inodes[e.inode] == &ino)
                    name = e.name;
            fatal(s, _("%s: its %lu links are more than the %lu this layout holds"), name.c_str(),
                  static_cast<unsigned long>(ino.links),
                  static_cast<unsigned long>(w.limits.max_links));
        }
    // One more for inode 2, which has no place in tree.inodes: a root and 3 other inodes need 5.
    tree.inode_count = static_cast<std::uint32_t>(tree.inodes.size()) + 1;
    tree.zones = 0;
    for (const TreeInode& ino : tree.inodes)
        tree.zones += ino.zones;
    if (tree.inode_count > w.limits.max_inodes)
        fatal(s, _("%s needs %lu inodes; this layout holds at most %lu"), s.source_dir,
              static_cast<unsigned long>(tree.inode_count),
              static_cast<unsigned long>(w.limits.max_inodes));
}

// Needs the inode count from walk_source_tree. A count asked for with -i is refused if too small
// even after rounding, not raised; without one, the tree's need replaces a smaller computed count.
void fit_inodes_to_tree(Settings& s, const SourceTree& tree) {
    if (s.requested_inodes != 0) {
        if (rounded_inode_count(s.requested_inodes, *s.layout) < tree.inode_count)
            fatal(s, _("-i %ld is too few for %s, which needs %lu inodes"),
                  static_cast<long>(s.requested_inodes), s.source_dir,
                  static_cast<unsigned long>(tree.inode_count));
        return;
    }
    if (compute_layout(s.block_count, *s.layout, 0).ninodes < tree.inode_count)
        s.requested_inodes = static_cast<std::int32_t>(tree.inode_count);
}

// Runs once the bad zones are marked, since it counts free zones from the map. It also changes the
// tree, making room in the root for the bad-block file's name.
void refuse_unless_the_tree_fits(const Volinit& v, SourceTree& tree) {
    const Settings& s = v.settings;
    const Tables& t = v.tables;
    if (t.bad_block_count != 0) {
        // The root names the bad-block file too.
        for (std::uint32_t i = 0; i < tree.inodes[0].children; ++i)
            if (tree.entries[tree.inodes[0].first_child + i].name == ".badblocks")
                fatal(s, _("%s/.badblocks: the name is taken by the file of the bad blocks"),
                      s.source_dir);
        TreeInode& root = tree.inodes[0];
        // The root's old zones leave the total before its size grows and the new ones join it
        // after. One entry can cost a block: 64 entries of 16 bytes fill 1024 bytes, and a 65th
        // needs a second block.
        tree.zones -= root.zones;
        root.size += static_cast<std::uint64_t>(s.dir_entry_size());
        const std::uint64_t blocks = (root.size + s.block_size() - 1) / s.block_size();
        root.data_blocks = blocks;
        root.zones = zones_for({{0, blocks}}, tree_limits(s));
        tree.zones += root.zones;
        tree.badblocks_name = true;
    }
    // The good data zones, less those the bad-block file takes.
    // Counted a byte of the map at a time: a large map has billions of bits.
    std::uint64_t free_zones = 0;
    // Bit 0 stands for no zone, so 100 zones with the first data zone at 20 give bits 1 to 80.
    const std::uint64_t bits = t.zones > t.figures.firstdatazone
                                   ? std::uint64_t{t.zones} - t.figures.firstdatazone
                                   : 0;  // bits 1 to bits of the map
    const std::uint8_t* map = t.zone_map.get();
    std::uint64_t bit = 1;
    // A set bit is a zone that is not free. This loop takes bits 1 to 7, up to the first byte
    // boundary.
    for (; bit <= bits && bit % 8 != 0; ++bit)
        free_zones += (map[bit / 8] >> (bit % 8)) & 1u ? 0 : 1;
    // Goes on while the byte's last bit, bit + 7, is within the map. With 80 bits it covers 8 to
    // 79 and leaves bit 80 to the loop below.
    for (; bit + 8 <= bits + 1; bit += 8)
        free_zones += 8 - static_cast<std::uint64_t>(__builtin_popcount(map[bit / 8]));
    for (; bit <= bits; ++bit)
        free_zones += (map[bit / 8] >> (bit % 8)) & 1u ? 0 : 1;
    std::uint64_t bad = 0;
    for (std::uint32_t z = next_bad_zone(t, 0); z != 0; z = next_bad_zone(t, z))
        ++bad;
    // zones_taken includes the root directory's zone, which tree.zones already counts, hence the 1
    // taken off. The bad zones themselves are already set in the map.
    const std::uint64_t indirect = bad == 0 ? 0 : zones_taken(*s.layout, bad) - 1;
    // The values are unsigned: without the test, a larger indirect would wrap to a huge free count
    // and let the tree pass.
    free_zones = free_zones > indirect ? free_zones - indirect : 0;
    if (tree.zones > free_zones)
        fatal(s, _("%s needs %llu blocks; the filesystem has %llu"), s.source_dir,
              static_cast<unsigned long long>(tree.zones),
              static_cast<unsigned long long>(free_zones));
}

}  // namespace volinit
