// SPDX-License-Identifier: GPL-2.0-or-later
#include "minix_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

namespace sysforge::testing {

namespace {

// The superblock is at byte 1024 in every version, whatever the block size.
constexpr std::uint32_t SUPER_AT = 1024;
constexpr std::uint32_t SUPER_BYTES = 1024;
constexpr std::uint16_t MAGIC_V3 = 0x4D5A;

std::uint16_t le16_at(const std::vector<std::uint8_t>& b, std::size_t off) {
    return static_cast<std::uint16_t>(b.at(off) | b.at(off + 1) << 8);
}

std::uint32_t le32_at(const std::vector<std::uint8_t>& b, std::size_t off) {
    return static_cast<std::uint32_t>(b.at(off)) | static_cast<std::uint32_t>(b.at(off + 1)) << 8 |
           static_cast<std::uint32_t>(b.at(off + 2)) << 16 |
           static_cast<std::uint32_t>(b.at(off + 3)) << 24;
}

bool bit_at(const std::vector<std::uint8_t>& map, std::uint64_t bit) {
    if (bit / 8 >= map.size())
        return false;
    return (map[static_cast<std::size_t>(bit / 8)] >> (bit % 8)) & 1;
}

class Reader {
  public:
    Reader(const std::string& path, MinixImage& img) : img_(img) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            problem("cannot open " + path);
            return;
        }
        struct stat st {};
        if (::fstat(fd_, &st) == 0)
            img_.file_size = static_cast<std::uint64_t>(st.st_size);
    }
    ~Reader() {
        if (fd_ >= 0)
            ::close(fd_);
    }

    // bytes at byte offset; a short read is a problem and leaves zeros.
    std::vector<std::uint8_t> read(std::uint64_t offset, std::size_t count) {
        std::vector<std::uint8_t> out(count, 0);
        std::size_t done = 0;
        while (fd_ >= 0 && done < count) {
            ssize_t n =
                ::pread(fd_, out.data() + done, count - done, static_cast<off_t>(offset + done));
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        if (done < count)
            problem("short read of " + std::to_string(count) + " bytes at byte " +
                    std::to_string(offset));
        return out;
    }

    void problem(const std::string& text) { img_.problems.push_back(text); }
    bool ok() const { return fd_ >= 0; }

  private:
    MinixImage& img_;
    int fd_ = -1;
};

struct Walker {
    MinixImage& img;
    Reader& reader;
    std::map<std::uint32_t, std::uint32_t>& owner;  // zone -> inode

    std::uint64_t at(std::uint32_t z) const { return std::uint64_t{z} * img.block_size; }

    bool valid_zone(std::uint32_t z) const {
        return z >= img.s_firstdatazone && z < img.zone_count;
    }

    bool claim(MinixInode& ino, std::uint32_t z, const char* what) {
        if (!valid_zone(z)) {
            reader.problem("inode " + std::to_string(ino.number) + " " + what + " zone " +
                           std::to_string(z) + " outside the data zones");
            return false;
        }
        auto [it, fresh] = owner.emplace(z, ino.number);
        if (!fresh) {
            reader.problem("zone " + std::to_string(z) + " claimed by inode " +
                           std::to_string(it->second) + " and inode " + std::to_string(ino.number));
            return false;
        }
        return true;
    }

    // Only a regular file may have holes; the bad-block file names every bad
    // zone in order and has none.
    static bool holes_allowed(const MinixInode& ino) {
        return ino.type() == 0x8000 && ino.number != 2;
    }

    // The entries of an indirect block, zeros included; without holes, the
    // entries after the last used must be 0.
    std::vector<std::uint32_t> entries(MinixInode& ino, std::uint32_t z) {
        auto block = reader.read(at(z), img.block_size);
        std::vector<std::uint32_t> out;
        std::size_t width = img.wide() ? 4 : 2;
        bool ended = false;
        for (std::size_t off = 0; off < block.size(); off += width) {
            std::uint32_t e = img.wide() ? le32_at(block, off) : le16_at(block, off);
            if (e == 0)
                ended = true;
            else if (ended && !holes_allowed(ino))
                reader.problem("inode " + std::to_string(ino.number) + " indirect zone " +
                               std::to_string(z) + " has an entry after a zero entry");
            out.push_back(e);
        }
        return out;
    }

    void place(MinixInode& ino, std::uint64_t index, std::uint32_t z, std::uint64_t blocks) {
        if (index >= blocks) {
            reader.problem("inode " + std::to_string(ino.number) + " has zone " +
                           std::to_string(z) + " past its size");
            return;
        }
        if (ino.block_zones.size() <= index)
            ino.block_zones.resize(static_cast<std::size_t>(index) + 1, 0);
        ino.block_zones[static_cast<std::size_t>(index)] = z;
    }

    // The tree under zone z, whose entries each cover span blocks from first on.
    void walk(MinixInode& ino, std::uint32_t z, int depth, std::uint64_t first,
              std::uint64_t blocks) {
        if (depth == 0) {
            if (claim(ino, z, "data")) {
                ino.data_zones.push_back(z);
                place(ino, first, z, blocks);
            }
            return;
        }
        if (!claim(ino, z, "indirect"))
            return;
        ino.indirect_zones.push_back(z);
        const std::uint64_t per_block = img.block_size / (img.wide() ? 4 : 2);
        std::uint64_t span = 1;
        for (int d = 1; d < depth; ++d)
            span *= per_block;
        const auto list = entries(ino, z);
        bool any = false;
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (list[i] == 0)
                continue;
            any = true;
            walk(ino, list[i], depth - 1, first + i * span, blocks);
        }
        // The kernel frees an indirect block with nothing under it.
        if (!any)
            reader.problem("inode " + std::to_string(ino.number) + " indirect zone " +
                           std::to_string(z) + " names no zone");
    }

    void walk_inode(MinixInode& ino) {
        if (!ino.has_zones()) {
            // A device keeps its number in the first slot; nothing else has any.
            const bool device = ino.type() == 0x2000 || ino.type() == 0x6000;
            for (std::size_t i = device ? 1 : 0; i < ino.zone.size(); ++i)
                if (ino.zone[i] != 0)
                    reader.problem("inode " + std::to_string(ino.number) +
                                   " has no data but zone slot " + std::to_string(i) + " set");
            if (device && ino.zone[0] > 0xFFFF)
                reader.problem("inode " + std::to_string(ino.number) + " device number " +
                               std::to_string(ino.zone[0]) + " wider than 16 bits");
            if (ino.size != 0)
                reader.problem("inode " + std::to_string(ino.number) + " has no data but size " +
                               std::to_string(ino.size));
            return;
        }
        const std::uint64_t blocks =
            (std::uint64_t{ino.size} + img.block_size - 1) / img.block_size;
        const std::uint64_t n = img.block_size / (img.wide() ? 4 : 2);
        const std::uint64_t first[] = {7, 7 + n, 7 + n + n * n};
        bool hole = false;
        for (std::size_t i = 0; i < ino.zone.size(); ++i) {
            std::uint32_t z = ino.zone[i];
            if (z == 0) {
                hole = hole || i < 7;
                continue;
            }
            if (i < 7 && hole && !holes_allowed(ino))
                reader.problem("inode " + std::to_string(ino.number) + " has zone " +
                               std::to_string(z) + " after a hole");
            if (i < 7)
                walk(ino, z, 0, i, blocks);
            else
                walk(ino, z, static_cast<int>(i) - 6, first[i - 7], blocks);
        }
    }
};

// The largest file the version 3 zone tree can map: 7 direct zones, then
// single, double and triple indirect blocks of block_size / 4 entries.
std::uint64_t mappable_bytes(std::uint32_t block_size) {
    std::uint64_t n = block_size / 4;
    return (7 + n + n * n + n * n * n) * block_size;
}

bool block_size_mountable(std::uint32_t size) {
    long page = ::sysconf(_SC_PAGESIZE);
    std::uint32_t largest = page > 0 ? static_cast<std::uint32_t>(page) : 4096;
    return size >= 1024 && size <= largest && (size & (size - 1)) == 0;
}

void check_superblock(MinixImage& img, Reader& r, const std::vector<std::uint8_t>& sb) {
    if (img.s_log_zone_size != 0)
        r.problem("zone size exponent " + std::to_string(img.s_log_zone_size) + ", not 0");
    if (img.version == 2 && img.s_nzones != 0)
        r.problem("version 2 with s_nzones " + std::to_string(img.s_nzones));
    if (img.version == 1 && img.s_zones != 0)
        r.problem("version 1 with s_zones " + std::to_string(img.s_zones));
    if (img.version == 3) {
        if (le16_at(sb, 4) != 0 || le16_at(sb, 14) != 0 || le16_at(sb, 26) != 0 || sb.at(31) != 0)
            r.problem("superblock padding not zero");
        // The kernel's v3 limit on s_max_size is its zone tree; a 32-bit
        // i_size cannot describe more than 2^32 - 1 bytes either way.
        if (img.s_max_size == 0 || img.s_max_size > mappable_bytes(img.block_size))
            r.problem("s_max_size " + std::to_string(img.s_max_size));
    } else {
        std::uint32_t want_max = img.version2 ? 0x7FFFFFFFu : 268966912u;
        if (img.s_max_size != want_max)
            r.problem("s_max_size " + std::to_string(img.s_max_size));
    }
    std::uint64_t fdz = 2ull + img.s_imap_blocks + img.s_zmap_blocks + img.inode_blocks;
    if (fdz != img.s_firstdatazone)
        r.problem("s_firstdatazone " + std::to_string(img.s_firstdatazone) +
                  " but the areas end at " + std::to_string(fdz));
    // What the Linux driver refuses at mount.
    if (img.ninodes < 1)
        r.problem("no inodes");
    if (img.s_imap_blocks == 0)
        r.problem("no inode bitmap blocks");
    if (img.s_zmap_blocks == 0)
        r.problem("no zone bitmap blocks");
    if (img.s_firstdatazone <= 4 || img.s_firstdatazone >= img.zone_count)
        r.problem("first data zone " + std::to_string(img.s_firstdatazone) +
                  " not above 4 and below the zone count " + std::to_string(img.zone_count));
    const std::uint64_t map_bits = std::uint64_t{img.block_size} * 8;
    if (std::uint64_t{img.s_imap_blocks} * map_bits < std::uint64_t{img.ninodes} + 1)
        r.problem("inode bitmap too small for the inode count");
    if (img.s_firstdatazone < img.zone_count &&
        std::uint64_t{img.s_zmap_blocks} * map_bits <
            std::uint64_t{img.zone_count} - img.s_firstdatazone + 1)
        r.problem("zone bitmap too small for the zone count");
    if (img.file_size != 0 && std::uint64_t{img.zone_count} * img.block_size > img.file_size)
        r.problem("the image (" + std::to_string(img.file_size) + " bytes) is shorter than " +
                  std::to_string(img.zone_count) + " blocks of " + std::to_string(img.block_size) +
                  " bytes");
}

void decode_inodes(MinixImage& img, Reader& r) {
    std::size_t record = img.wide() ? 64 : 32;
    auto table = r.read((2ull + img.s_imap_blocks + img.s_zmap_blocks) * img.block_size,
                        std::size_t{img.inode_blocks} * img.block_size);
    for (std::uint32_t n = 1; n <= img.ninodes; ++n) {
        std::size_t at = (n - 1) * record;
        MinixInode ino;
        ino.number = n;
        ino.mode = le16_at(table, at);
        if (img.wide()) {
            ino.nlinks = le16_at(table, at + 2);
            ino.uid = le16_at(table, at + 4);
            ino.gid = le16_at(table, at + 6);
            ino.size = le32_at(table, at + 8);
            ino.atime = le32_at(table, at + 12);
            ino.mtime = le32_at(table, at + 16);
            ino.ctime = le32_at(table, at + 20);
            for (int i = 0; i < 10; ++i)
                ino.zone.push_back(le32_at(table, at + 24 + 4 * static_cast<std::size_t>(i)));
        } else {
            ino.uid = le16_at(table, at + 2);
            ino.size = le32_at(table, at + 4);
            ino.atime = ino.mtime = ino.ctime = le32_at(table, at + 8);
            ino.gid = table.at(at + 12);
            ino.nlinks = table.at(at + 13);
            for (int i = 0; i < 9; ++i)
                ino.zone.push_back(le16_at(table, at + 14 + 2 * static_cast<std::size_t>(i)));
        }
        img.inodes.push_back(ino);
    }
    // Records past s_ninodes in the last table block hold nothing.
    for (std::size_t at = std::size_t{img.ninodes} * record; at < table.size(); ++at)
        if (table[at] != 0) {
            r.problem("inode table byte " + std::to_string(at) + " past the last inode not zero");
            break;
        }
}

void check_files(MinixImage& img, Reader& r) {
    std::map<std::uint32_t, std::uint32_t> owner;
    Walker walker{img, r, owner};
    for (auto& ino : img.inodes) {
        if (!ino.in_use()) {
            bool blank = ino.size == 0 && ino.uid == 0 && ino.gid == 0 && ino.mtime == 0;
            for (auto z : ino.zone)
                blank = blank && z == 0;
            if (!blank)
                r.problem("inode " + std::to_string(ino.number) + " is free but not blank");
            continue;
        }
        walker.walk_inode(ino);
        std::uint64_t need = (std::uint64_t{ino.size} + img.block_size - 1) / img.block_size;
        if (ino.has_zones() && !Walker::holes_allowed(ino) && ino.data_zones.size() != need)
            r.problem("inode " + std::to_string(ino.number) + " of size " +
                      std::to_string(ino.size) + " has " + std::to_string(ino.data_zones.size()) +
                      " data zones");
    }

    // Inode bitmap against the table.
    if (!bit_at(img.inode_map, 0))
        r.problem("inode bitmap bit 0 clear");
    for (std::uint32_t n = 1; n <= img.ninodes; ++n)
        if (bit_at(img.inode_map, n) != img.inode(n).in_use())
            r.problem("inode bitmap bit " + std::to_string(n) + " disagrees with the inode");
    for (std::uint64_t bit = std::uint64_t{img.ninodes} + 1; bit < img.inode_map.size() * 8; ++bit)
        if (!bit_at(img.inode_map, bit)) {
            r.problem("inode bitmap bit " + std::to_string(bit) + " past the inode count clear");
            break;
        }

    // Zone bitmap against the zones the inodes claim.
    if (!bit_at(img.zone_map, 0))
        r.problem("zone bitmap bit 0 clear");
    std::uint64_t map_bits = img.zone_map.size() * 8;
    int reported = 0;
    for (std::uint64_t bit = 1; bit < map_bits && reported < 20; ++bit) {
        std::uint64_t zone = bit + img.s_firstdatazone - 1;
        // A largest map has billions of bits: a whole byte that agrees
        // (free data zones no inode claims, or set bits past the zone count)
        // is passed at once.
        if (bit % 8 == 0 && zone + 8 <= img.zone_count &&
            img.zone_map[static_cast<std::size_t>(bit / 8)] == 0) {
            auto next = owner.lower_bound(static_cast<std::uint32_t>(zone));
            if (next == owner.end() || next->first >= zone + 8) {
                bit += 7;
                continue;
            }
        }
        if (bit % 8 == 0 && zone >= img.zone_count &&
            img.zone_map[static_cast<std::size_t>(bit / 8)] == 0xFF) {
            bit += 7;
            continue;
        }
        bool set = bit_at(img.zone_map, bit);
        if (zone >= img.zone_count) {
            if (!set) {
                r.problem("zone bitmap bit " + std::to_string(bit) + " past the zone count clear");
                ++reported;
            }
            continue;
        }
        bool claimed = owner.count(static_cast<std::uint32_t>(zone)) != 0;
        if (set != claimed) {
            r.problem("zone " + std::to_string(zone) +
                      (set ? " marked but not claimed" : " claimed but not marked"));
            ++reported;
        }
    }
}

void check_root(MinixImage& img, Reader& r) {
    if (img.ninodes < 1)
        return;
    const MinixInode& root = img.inode(1);
    if ((root.mode & 0xF000) != 0x4000) {
        r.problem("inode 1 is not a directory");
        return;
    }
    if (root.size % static_cast<std::uint32_t>(img.dir_entry_size) != 0)
        r.problem("root size not a whole number of entries");
    if (root.data_zones.empty())
        return;
    img.root_block = r.read(std::uint64_t{root.data_zones[0]} * img.block_size, img.block_size);
    std::uint32_t count = std::min<std::uint32_t>(root.size, img.block_size) /
                          static_cast<std::uint32_t>(img.dir_entry_size);
    const std::size_t number_bytes = img.version == 3 ? 4 : 2;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::size_t at = i * static_cast<std::size_t>(img.dir_entry_size);
        MinixDirEntry e;
        e.inode = number_bytes == 4 ? le32_at(img.root_block, at) : le16_at(img.root_block, at);
        const std::size_t name_at = at + number_bytes;
        e.raw_name.assign(img.root_block.begin() + static_cast<std::ptrdiff_t>(name_at),
                          img.root_block.begin() +
                              static_cast<std::ptrdiff_t>(name_at + std::size_t(img.name_length)));
        for (auto c : e.raw_name) {
            if (c == 0)
                break;
            e.name.push_back(static_cast<char>(c));
        }
        img.root_entries.push_back(e);
    }
    if (img.root_entries.size() < 2 || img.root_entries[0].name != "." ||
        img.root_entries[0].inode != 1 || img.root_entries[1].name != ".." ||
        img.root_entries[1].inode != 1)
        r.problem("root does not begin with . and .. naming inode 1");
}

// The bytes of an inode's blocks in file order, holes as zeros, cut to its size.
std::vector<std::uint8_t> contents(const MinixImage& img, Reader& r, const MinixInode& ino) {
    std::vector<std::uint8_t> out(ino.size, 0);
    for (std::size_t b = 0; b < ino.block_zones.size(); ++b) {
        if (ino.block_zones[b] == 0)
            continue;
        const std::size_t from = b * img.block_size;
        const std::size_t count = std::min<std::size_t>(img.block_size, out.size() - from);
        auto block = r.read(std::uint64_t{ino.block_zones[b]} * img.block_size, count);
        std::copy(block.begin(), block.end(), out.begin() + static_cast<std::ptrdiff_t>(from));
    }
    return out;
}

struct TreeWalk {
    MinixImage& img;
    Reader& r;
    std::map<std::uint32_t, std::uint32_t> naming;   // inode -> names, "." and ".." aside
    std::map<std::uint32_t, std::uint32_t> subdirs;  // directory -> directories in it
    std::set<std::uint32_t> reached{1};

    void directory(std::uint32_t dir, std::uint32_t parent, const std::string& prefix) {
        const MinixInode& self = img.inode(dir);
        const auto bytes = contents(img, r, self);
        const auto entry_size = static_cast<std::size_t>(img.dir_entry_size);
        const std::size_t number_bytes = img.version == 3 ? 4 : 2;
        for (std::size_t at = 0; at + entry_size <= bytes.size(); at += entry_size) {
            const std::uint32_t number =
                number_bytes == 4 ? le32_at(bytes, at) : le16_at(bytes, at);
            std::string name;
            for (std::size_t i = number_bytes; i < entry_size && bytes[at + i] != 0; ++i)
                name.push_back(static_cast<char>(bytes[at + i]));
            const std::size_t slot = at / entry_size;
            const std::string where = prefix.empty() ? "the root" : prefix;
            if (slot < 2) {
                const std::uint32_t wanted = slot == 0 ? dir : parent;
                if (dir != 1 && (name != (slot == 0 ? "." : "..") || number != wanted))
                    r.problem("directory " + where + " does not begin with . and .. naming " +
                              "itself and its parent");
                continue;
            }
            if (number == 0)
                continue;
            if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
                r.problem("directory " + where + " holds the name \"" + name + "\"");
            if (number > img.ninodes || !img.inode(number).in_use()) {
                r.problem("entry " + name + " names a free inode " + std::to_string(number));
                continue;
            }
            const std::string path = prefix.empty() ? name : prefix + "/" + name;
            img.paths[path] = number;
            ++naming[number];
            if (img.inode(number).type() != 0x4000) {
                reached.insert(number);
                continue;
            }
            ++subdirs[dir];
            if (reached.insert(number).second)
                directory(number, dir, path);
            else
                r.problem("directory " + path + " has more than one name");
        }
    }

    void check_links() {
        for (const auto& ino : img.inodes) {
            if (!ino.in_use())
                continue;
            if (reached.count(ino.number) == 0) {
                r.problem("inode " + std::to_string(ino.number) + " in use but not in the root");
                continue;
            }
            const bool dir = ino.type() == 0x4000;
            const std::uint32_t links = dir ? 2 + subdirs[ino.number] : naming[ino.number];
            if (ino.number == 1 && ino.nlinks != links)
                r.problem("root link count " + std::to_string(ino.nlinks));
            else if (ino.nlinks != links)
                r.problem("inode " + std::to_string(ino.number) + " has " +
                          std::to_string(ino.nlinks) + " links, " + std::to_string(links) +
                          " entries name it");
        }
    }
};

void walk_tree(MinixImage& img, Reader& r) {
    if (img.ninodes < 1 || img.inode(1).type() != 0x4000)
        return;
    TreeWalk walk{img, r, {}, {}};
    walk.directory(1, 1, "");
    walk.check_links();
}

}  // namespace

bool MinixImage::inode_bit(std::uint32_t n) const {
    return bit_at(inode_map, n);
}

bool MinixImage::zone_bit(std::uint32_t zone) const {
    return bit_at(zone_map, std::uint64_t{zone} - s_firstdatazone + 1);
}

MinixImage read_minix_image(const std::string& path) {
    MinixImage img;
    Reader r(path, img);
    if (!r.ok())
        return img;
    img.boot_block = r.read(0, SUPER_AT);
    auto sb = r.read(SUPER_AT, SUPER_BYTES);
    if (!img.problems.empty())
        return img;
    img.readable = true;
    // As the kernel tells them apart: the version 1 and 2 magic at byte 16,
    // else the version 3 magic at byte 24.
    const std::uint16_t magic16 = le16_at(sb, 16);
    const bool v3 = magic16 != 0x137F && magic16 != 0x138F && magic16 != 0x2468 &&
                    magic16 != 0x2478 && le16_at(sb, 24) == MAGIC_V3;
    std::size_t tail = 24;
    if (v3) {
        img.version = 3;
        img.s_ninodes3 = le32_at(sb, 0);
        img.s_imap_blocks = le16_at(sb, 6);
        img.s_zmap_blocks = le16_at(sb, 8);
        img.s_firstdatazone = le16_at(sb, 10);
        img.s_log_zone_size = le16_at(sb, 12);
        img.s_max_size = le32_at(sb, 16);
        img.s_zones = le32_at(sb, 20);
        img.s_magic = le16_at(sb, 24);
        img.s_blocksize = le16_at(sb, 28);
        img.s_disk_version = sb.at(30);
        tail = 32;
    } else {
        img.s_ninodes = le16_at(sb, 0);
        img.s_nzones = le16_at(sb, 2);
        img.s_imap_blocks = le16_at(sb, 4);
        img.s_zmap_blocks = le16_at(sb, 6);
        img.s_firstdatazone = le16_at(sb, 8);
        img.s_log_zone_size = le16_at(sb, 10);
        img.s_max_size = le32_at(sb, 12);
        img.s_magic = magic16;
        img.s_state = le16_at(sb, 18);
        img.s_zones = le32_at(sb, 20);
    }
    img.superblock_tail_zero = true;
    for (std::size_t i = tail; i < SUPER_BYTES; ++i)
        img.superblock_tail_zero = img.superblock_tail_zero && sb[i] == 0;
    if (!img.superblock_tail_zero)
        r.problem("superblock bytes " + std::to_string(tail) + " to 1023 not zero");

    switch (img.s_magic) {
        case 0x137F:
            img.name_length = 14;
            break;
        case 0x138F:
            img.name_length = 30;
            break;
        case 0x2468:
            img.name_length = 14;
            img.version2 = true;
            break;
        case 0x2478:
            img.name_length = 30;
            img.version2 = true;
            break;
        case MAGIC_V3:
            if (img.version == 3) {
                img.name_length = 60;
                break;
            }
            [[fallthrough]];
        default:
            r.problem("bad magic " + std::to_string(img.s_magic));
            return img;
    }
    if (img.version == 0)
        img.version = img.version2 ? 2 : 1;
    if (img.version == 3) {
        // The kernel switches to s_blocksize, which must be a power of two
        // from 1024 to its page size.
        if (!block_size_mountable(img.s_blocksize)) {
            r.problem("block size " + std::to_string(img.s_blocksize) + " not mountable");
            return img;
        }
        img.block_size = img.s_blocksize;
        img.dir_entry_size = 64;
        img.ninodes = img.s_ninodes3;
    } else {
        img.dir_entry_size = img.name_length + 2;
        img.ninodes = img.s_ninodes;
    }
    img.zone_count = img.version == 1 ? img.s_nzones : img.s_zones;
    const std::uint32_t per_block = img.block_size / (img.wide() ? 64 : 32);
    img.inode_blocks =
        static_cast<std::uint32_t>((std::uint64_t{img.ninodes} + per_block - 1) / per_block);
    check_superblock(img, r, sb);

    const std::uint64_t bs = img.block_size;
    img.inode_map = r.read(2 * bs, static_cast<std::size_t>(std::uint64_t{img.s_imap_blocks} * bs));
    img.zone_map = r.read((2 + std::uint64_t{img.s_imap_blocks}) * bs,
                          static_cast<std::size_t>(std::uint64_t{img.s_zmap_blocks} * bs));
    decode_inodes(img, r);
    check_files(img, r);
    check_root(img, r);
    walk_tree(img, r);
    return img;
}

std::vector<std::uint8_t> read_minix_file(const std::string& path, const MinixImage& image,
                                          std::uint32_t inode) {
    MinixImage scratch;
    Reader r(path, scratch);
    return contents(image, r, image.inode(inode));
}

std::string describe_problems(const MinixImage& image) {
    std::string out;
    for (const auto& p : image.problems)
        out += p + "\n";
    return out.empty() ? "consistent\n" : out;
}

}  // namespace sysforge::testing
