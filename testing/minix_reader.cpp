// SPDX-License-Identifier: GPL-2.0-or-later
#include "minix_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <utility>

namespace sysforge::testing {

namespace {

// The superblock is at byte 1024 in every version, whatever the block size.
constexpr std::uint32_t SUPER_AT = 1024;
// Read in full, so that the bytes after the last field can be checked for zeros too.
constexpr std::uint32_t SUPER_BYTES = 1024;
constexpr std::uint16_t MAGIC_V3 = 0x4D5A;

// Little-endian on any host: the bytes 7F 13 give 0x137F. at() throws when the offset runs past
// the buffer, instead of reading beyond it.
std::uint16_t le16_at(const std::vector<std::uint8_t>& b, std::size_t off) {
    return static_cast<std::uint16_t>(b.at(off) | b.at(off + 1) << 8);
}

// Each byte is widened to 32 bits before its shift; a top byte of 0x80 or more shifted by 24 would
// otherwise not fit a signed int.
std::uint32_t le32_at(const std::vector<std::uint8_t>& b, std::size_t off) {
    return static_cast<std::uint32_t>(b.at(off)) | static_cast<std::uint32_t>(b.at(off + 1)) << 8 |
           static_cast<std::uint32_t>(b.at(off + 2)) << 16 |
           static_cast<std::uint32_t>(b.at(off + 3)) << 24;
}

// Bits count from the lowest of each byte, so bit 10 is bit 2 of byte 1. A bit past the end of the
// map reads as clear.
bool bit_at(const std::vector<std::uint8_t>& map, std::uint64_t bit) {
    if (bit / 8 >= map.size())
        return false;
    return (map[static_cast<std::size_t>(bit / 8)] >> (bit % 8)) & 1;
}

using Kind = MinixProblemKind;

// Owns the descriptor of one image and collects what is found wrong in it. Decoding and the later
// directory walks all read through this class, so an unreadable area becomes a problem in the list
// instead of an exception.
class Reader {
  public:
    // A failed open is recorded and leaves ok() false, which callers test before decoding. A
    // failed fstat leaves the size 0, and check_superblock then skips its comparison with the
    // image length.
    Reader(const std::string& path, std::vector<MinixProblem>& found) : found_(found) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            problem(Kind::unreadable, "cannot open " + path);
            return;
        }
        struct stat st {};
        if (::fstat(fd_, &st) == 0)
            file_size_ = static_cast<std::uint64_t>(st.st_size);
    }
    ~Reader() {
        if (fd_ >= 0)
            ::close(fd_);
    }

    // bytes at byte offset; a short read is a problem and leaves zeros.
    std::vector<std::uint8_t> read(std::uint64_t offset, std::size_t count) {
        // Sized and zeroed before the read, so a decoder can index all count bytes even when the
        // image ends early.
        std::vector<std::uint8_t> out(count, 0);
        if (!read_into(offset, out))
            problem(Kind::unreadable, "short read of " + std::to_string(count) + " bytes at byte " +
                                          std::to_string(offset));
        return out;
    }

    // Fills out from byte offset; false when the image ends (or fails) first.
    bool read_into(std::uint64_t offset, std::vector<std::uint8_t>& out) {
        std::size_t done = 0;
        // pread may deliver less than asked, hence the loop. Zero (end of file) and an error both
        // stop it, and the length test below turns either into false. The offset is passed with
        // each call, so no file position is shared between reads.
        while (fd_ >= 0 && done < out.size()) {
            ssize_t n = ::pread(fd_, out.data() + done, out.size() - done,
                                static_cast<off_t>(offset + done));
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        return done == out.size();
    }

    // An inode or zone of 0 means the problem belongs to no particular one.
    void problem(Kind kind, std::string text, std::uint32_t inode = 0, std::uint32_t zone = 0) {
        found_.push_back(MinixProblem{kind, inode, zone, std::move(text)});
    }
    bool ok() const { return fd_ >= 0; }
    std::uint64_t file_size() const { return file_size_; }

  private:
    // A reference to the caller's list, which must outlive the Reader.
    std::vector<MinixProblem>& found_;
    int fd_ = -1;
    std::uint64_t file_size_ = 0;
};

// Follows the zone slots of one inode after another and records in it the data zones, the indirect
// zones and the zone behind each file block. One owner map serves all inodes, so a zone used by
// two files, or twice by one, shows up at the second use.
struct Walker {
    MinixImage& img;
    Reader& reader;
    std::map<std::uint32_t, std::uint32_t>& owner;  // zone -> inode

    // Widened before the product: zone 5000000 of 1024-byte blocks starts at byte 5120000000, past
    // what 32 bits hold.
    std::uint64_t at(std::uint32_t z) const { return std::uint64_t{z} * img.block_size; }

    bool valid_zone(std::uint32_t z) const {
        return z >= img.s_firstdatazone && z < img.zone_count;
    }

    // Registers the zone for this inode, or reports why it can't be. emplace keeps the first
    // owner, so the later claimant gets the report. On false the caller must not descend: this
    // also ends a loop, since an indirect block that names itself, or a block above it, fails its
    // second claim.
    bool claim(MinixInode& ino, std::uint32_t z, const char* what) {
        if (!valid_zone(z)) {
            reader.problem(Kind::zone_outside,
                           "inode " + std::to_string(ino.number) + " " + what + " zone " +
                               std::to_string(z) + " outside the data zones",
                           ino.number, z);
            return false;
        }
        auto [it, fresh] = owner.emplace(z, ino.number);
        if (!fresh) {
            reader.problem(Kind::zone_shared,
                           "zone " + std::to_string(z) + " claimed by inode " +
                               std::to_string(it->second) + " and inode " +
                               std::to_string(ino.number),
                           ino.number, z);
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
        // A 1024-byte block holds 256 four-byte entries or 512 two-byte ones.
        std::size_t width = img.wide() ? 4 : 2;
        // Set by the first zero entry; each nonzero entry after it is then reported, yet still
        // returned, so the zones under it are claimed as well.
        bool ended = false;
        for (std::size_t off = 0; off < block.size(); off += width) {
            std::uint32_t e = img.wide() ? le32_at(block, off) : le16_at(block, off);
            if (e == 0)
                ended = true;
            else if (ended && !holes_allowed(ino))
                reader.problem(Kind::indirect_entry,
                               "inode " + std::to_string(ino.number) + " indirect zone " +
                                   std::to_string(z) + " has an entry after a zero entry",
                               ino.number, z);
            out.push_back(e);
        }
        return out;
    }

    // Notes which zone holds block index of the file. The bound by blocks matters beyond the
    // report: contents() relies on block_zones never reaching past the file's size when it
    // computes how much to copy.
    void place(MinixInode& ino, std::uint64_t index, std::uint32_t z, std::uint64_t blocks) {
        if (index >= blocks) {
            reader.problem(Kind::file_size,
                           "inode " + std::to_string(ino.number) + " has zone " +
                               std::to_string(z) + " past its size",
                           ino.number, z);
            return;
        }
        // Grown with zeros, so skipped blocks read as holes. A hole at the end of the file leaves
        // the list shorter than the file's block count.
        if (ino.block_zones.size() <= index)
            ino.block_zones.resize(static_cast<std::size_t>(index) + 1, 0);
        ino.block_zones[static_cast<std::size_t>(index)] = z;
    }

    // The tree under zone z, whose first data block is block first of the file.
    void walk(MinixInode& ino, std::uint32_t z, int depth, std::uint64_t first,
              std::uint64_t blocks) {
        // At depth 0 z is a data block; at 1, 2 or 3 it is an indirect block with that many levels
        // of entries down to the data.
        if (depth == 0) {
            if (claim(ino, z, "data")) {
                // Recorded before place() judges the index, so a zone past the size still counts
                // in the total that check_files compares.
                ino.data_zones.push_back(z);
                place(ino, first, z, blocks);
            }
            return;
        }
        if (!claim(ino, z, "indirect"))
            return;
        ino.indirect_zones.push_back(z);
        const std::uint64_t per_block = img.block_size / (img.wide() ? 4 : 2);
        // With 256 entries to a block the span is 1 at depth 1, 256 at depth 2 and 65536 at depth
        // 3.
        std::uint64_t span = 1;  // the data blocks under one entry
        for (int d = 1; d < depth; ++d)
            span *= per_block;
        const auto list = entries(ino, z);
        bool any = false;
        for (std::size_t i = 0; i < list.size(); ++i) {
            // The index still advances over a zero entry, so the entries after it keep their
            // position in the file.
            if (list[i] == 0)
                continue;
            any = true;
            walk(ino, list[i], depth - 1, first + i * span, blocks);
        }
        // The kernel frees an indirect block with nothing under it.
        if (!any)
            reader.problem(Kind::indirect_entry,
                           "inode " + std::to_string(ino.number) + " indirect zone " +
                               std::to_string(z) + " names no zone",
                           ino.number, z);
    }

    // Either checks that an inode without zones has empty slots and no size, or walks its slots: 0
    // to 6 name data blocks directly, 7 and up name single, double and triple indirect blocks.
    void walk_inode(MinixInode& ino) {
        if (!ino.has_zones()) {
            // A device keeps its number in the first slot; nothing else has any.
            const bool device = ino.type() == 0x2000 || ino.type() == 0x6000;
            // Slot 0 of a device is skipped here because it holds the device number; the next test
            // limits that to 16 bits.
            for (std::size_t i = device ? 1 : 0; i < ino.zone.size(); ++i)
                if (ino.zone[i] != 0)
                    reader.problem(Kind::file_size,
                                   "inode " + std::to_string(ino.number) +
                                       " has no data but zone slot " + std::to_string(i) + " set",
                                   ino.number, ino.zone[i]);
            if (device && ino.zone[0] > 0xFFFF)
                reader.problem(Kind::file_size,
                               "inode " + std::to_string(ino.number) + " device number " +
                                   std::to_string(ino.zone[0]) + " wider than 16 bits",
                               ino.number);
            if (ino.size != 0)
                reader.problem(Kind::file_size,
                               "inode " + std::to_string(ino.number) + " has no data but size " +
                                   std::to_string(ino.size),
                               ino.number);
            return;
        }
        // Rounds up: 1025 bytes in 1024-byte blocks give (1025 + 1023) / 1024 = 2, and an empty
        // file gives 0. The sum is 64 bits wide because a size near 2^32 would wrap.
        const std::uint64_t blocks =
            (std::uint64_t{ino.size} + img.block_size - 1) / img.block_size;
        const std::uint64_t n = img.block_size / (img.wide() ? 4 : 2);
        // The first file block under slots 7, 8 and 9. With n = 256 these are 7, 263 and 65799.
        const std::uint64_t first[] = {7, 7 + n, 7 + n + n * n};
        bool hole = false;
        for (std::size_t i = 0; i < ino.zone.size(); ++i) {
            std::uint32_t z = ino.zone[i];
            if (z == 0) {
                // Only an empty direct slot marks a hole; an unused indirect slot says nothing
                // about the slots after it.
                hole = hole || i < 7;
                continue;
            }
            if (i < 7 && hole && !holes_allowed(ino))
                reader.problem(Kind::indirect_entry,
                               "inode " + std::to_string(ino.number) + " has zone " +
                                   std::to_string(z) + " after a hole",
                               ino.number, z);
            // The slot number is the block number here. From slot 7 on, i - 6 gives the depth: 1,
            // 2, then 3.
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
    // The sum needs 64 bits: for 1024-byte blocks n is 256 and the result 17247247360, already
    // more than 32 bits hold.
    std::uint64_t n = block_size / 4;
    return (7 + n + n * n + n * n * n) * block_size;
}

// Depends on the machine the test runs on, since the upper limit is its page size, or 4096 when
// sysconf gives none. The last term admits powers of two only: 2048 & 2047 is 0, while 3072 & 3071
// is 2048.
bool block_size_mountable(std::uint32_t size) {
    long page = ::sysconf(_SC_PAGESIZE);
    std::uint32_t largest = page > 0 ? static_cast<std::uint32_t>(page) : 4096;
    return size >= 1024 && size <= largest && (size & (size - 1)) == 0;
}

// Compares the superblock fields with each other and with the image length. It needs the values
// read_image derives first (block size, inode count, zone count, inode table blocks), and it only
// records problems: decoding goes on afterwards.
void check_superblock(MinixImage& img, Reader& r, const std::vector<std::uint8_t>& sb) {
    if (img.s_log_zone_size != 0)
        r.problem(Kind::superblock,
                  "zone size exponent " + std::to_string(img.s_log_zone_size) + ", not 0");
    if (img.version == 2 && img.s_nzones != 0)
        r.problem(Kind::superblock, "version 2 with s_nzones " + std::to_string(img.s_nzones));
    if (img.version == 1 && img.s_zones != 0)
        r.problem(Kind::superblock, "version 1 with s_zones " + std::to_string(img.s_zones));
    if (img.version == 3) {
        if (le16_at(sb, 4) != 0 || le16_at(sb, 14) != 0 || le16_at(sb, 26) != 0 || sb.at(31) != 0)
            r.problem(Kind::superblock, "superblock padding not zero");
        // The kernel's v3 limit on s_max_size is its zone tree; a 32-bit
        // i_size cannot describe more than 2^32 - 1 bytes either way.
        if (img.s_max_size == 0 || img.s_max_size > mappable_bytes(img.block_size))
            r.problem(Kind::superblock, "s_max_size " + std::to_string(img.s_max_size));
    } else {
        std::uint32_t want_max = img.version2 ? 0x7FFFFFFFu : 268966912u;
        if (img.s_max_size != want_max)
            r.problem(Kind::superblock, "s_max_size " + std::to_string(img.s_max_size));
    }
    // The areas lie back to back: two leading blocks, inode bitmap, zone bitmap, inode table, then
    // data. One block for each bitmap and 10 for the table put the first data zone at 2 + 1 + 1 +
    // 10 = 14.
    std::uint64_t fdz = 2ull + img.s_imap_blocks + img.s_zmap_blocks + img.inode_blocks;
    if (fdz != img.s_firstdatazone)
        r.problem(Kind::superblock, "s_firstdatazone " + std::to_string(img.s_firstdatazone) +
                                        " but the areas end at " + std::to_string(fdz));
    // What the Linux driver refuses at mount.
    if (img.ninodes < 1)
        r.problem(Kind::superblock, "no inodes");
    if (img.s_imap_blocks == 0)
        r.problem(Kind::superblock, "no inode bitmap blocks");
    if (img.s_zmap_blocks == 0)
        r.problem(Kind::superblock, "no zone bitmap blocks");
    if (img.s_firstdatazone <= 4 || img.s_firstdatazone >= img.zone_count)
        r.problem(Kind::superblock, "first data zone " + std::to_string(img.s_firstdatazone) +
                                        " not above 4 and below the zone count " +
                                        std::to_string(img.zone_count));
    // Bit 0 of each bitmap stands for no object, hence the + 1 below. A 1024-byte block has 8192
    // bits, enough for 8191 inodes; 8192 inodes need a second block.
    const std::uint64_t map_bits = std::uint64_t{img.block_size} * 8;
    if (std::uint64_t{img.s_imap_blocks} * map_bits < std::uint64_t{img.ninodes} + 1)
        r.problem(Kind::superblock, "inode bitmap too small for the inode count");
    // The first condition keeps the subtraction from wrapping below zero; that case has been
    // reported above.
    if (img.s_firstdatazone < img.zone_count &&
        std::uint64_t{img.s_zmap_blocks} * map_bits <
            std::uint64_t{img.zone_count} - img.s_firstdatazone + 1)
        r.problem(Kind::superblock, "zone bitmap too small for the zone count");
    // A size of 0 means none was obtained, so there is nothing to compare with.
    if (img.file_size != 0 && std::uint64_t{img.zone_count} * img.block_size > img.file_size)
        r.problem(Kind::superblock, "the image (" + std::to_string(img.file_size) +
                                        " bytes) is shorter than " +
                                        std::to_string(img.zone_count) + " blocks of " +
                                        std::to_string(img.block_size) + " bytes");
}

// Reads the inode table in one piece and appends one MinixInode for each record, in number order
// from 1. inode_blocks was rounded up from the inode count, so every record lies inside the
// buffer. Zone slots are only copied here; check_files follows them.
void decode_inodes(MinixImage& img, Reader& r) {
    std::size_t record = img.wide() ? 64 : 32;
    auto table = r.read((2ull + img.s_imap_blocks + img.s_zmap_blocks) * img.block_size,
                        std::size_t{img.inode_blocks} * img.block_size);
    for (std::uint32_t n = 1; n <= img.ninodes; ++n) {
        // Inode numbers begin at 1 and records at 0: inode 3 starts at byte 128 with 64-byte
        // records.
        std::size_t at = (n - 1) * record;
        MinixInode ino;
        ino.number = n;
        ino.mode = le16_at(table, at);
        // Ten four-byte zone slots from byte 24 fill the 64-byte record exactly.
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
            // The 32-byte record has a single time, which serves for all three, and one byte each
            // for group and link count. Nine two-byte slots from byte 14 fill the rest.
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
            r.problem(Kind::inode_table,
                      "inode table byte " + std::to_string(at) + " past the last inode not zero");
            // One report covers the whole unused tail.
            break;
        }
}

// Works in two stages: first every inode in use is walked, which fills the owner map, then both
// bitmaps are compared with the result. The zone bitmap must come after the last inode, or zones
// of files not yet walked would look marked but unclaimed.
void check_files(MinixImage& img, Reader& r) {
    std::map<std::uint32_t, std::uint32_t> owner;
    Walker walker{img, r, owner};
    for (auto& ino : img.inodes) {
        if (!ino.in_use()) {
            bool blank = ino.size == 0 && ino.uid == 0 && ino.gid == 0 && ino.mtime == 0;
            for (auto z : ino.zone)
                blank = blank && z == 0;
            if (!blank)
                r.problem(Kind::inode_table,
                          "inode " + std::to_string(ino.number) + " is free but not blank",
                          ino.number);
            continue;
        }
        walker.walk_inode(ino);
        std::uint64_t need = (std::uint64_t{ino.size} + img.block_size - 1) / img.block_size;
        // A file that may not have holes needs one data zone for each block of its size. A regular
        // file may have fewer, so it is left out here; zones past its size are reported during the
        // walk.
        if (ino.has_zones() && !Walker::holes_allowed(ino) && ino.data_zones.size() != need)
            r.problem(Kind::file_size,
                      "inode " + std::to_string(ino.number) + " of size " +
                          std::to_string(ino.size) + " has " +
                          std::to_string(ino.data_zones.size()) + " data zones",
                      ino.number);
    }

    // Inode bitmap against the table.
    if (!bit_at(img.inode_map, 0))
        r.problem(Kind::inode_map, "inode bitmap bit 0 clear");
    // Inode n has bit n, with no offset, unlike the zone bitmap below.
    for (std::uint32_t n = 1; n <= img.ninodes; ++n)
        if (bit_at(img.inode_map, n) != img.inode(n).in_use())
            r.problem(Kind::inode_map,
                      "inode bitmap bit " + std::to_string(n) + " disagrees with the inode", n);
    // Bits that stand for no inode must be set, so that they never look free. With 100 inodes and
    // 8192 bits these are bits 101 to 8191; only the first clear one is reported.
    for (std::uint64_t bit = std::uint64_t{img.ninodes} + 1; bit < img.inode_map.size() * 8; ++bit)
        if (!bit_at(img.inode_map, bit)) {
            r.problem(Kind::inode_map,
                      "inode bitmap bit " + std::to_string(bit) + " past the inode count clear");
            break;
        }

    // Zone bitmap against the zones the inodes claim.
    if (!bit_at(img.zone_map, 0))
        r.problem(Kind::zone_map, "zone bitmap bit 0 clear");
    std::uint64_t map_bits = img.zone_map.size() * 8;
    // The loop stops after 20 reports, so a ruined bitmap gives a short list and not one line for
    // each zone.
    int reported = 0;
    for (std::uint64_t bit = 1; bit < map_bits && reported < 20; ++bit) {
        // Bit 1 is the first data zone: if that is zone 14, bit 8 stands for zone 21.
        std::uint64_t zone = bit + img.s_firstdatazone - 1;
        // A largest map has billions of bits: a whole byte that agrees
        // (free data zones no inode claims, or set bits past the zone count)
        // is passed at once.
        if (bit % 8 == 0 && zone + 8 <= img.zone_count &&
            img.zone_map[static_cast<std::size_t>(bit / 8)] == 0) {
            // The map is sorted by zone, so the first owner at or after this zone tells whether
            // any of the eight is claimed.
            auto next = owner.lower_bound(static_cast<std::uint32_t>(zone));
            if (next == owner.end() || next->first >= zone + 8) {
                // The loop's own increment adds the eighth step: from bit 8 this goes to 15, then
                // 16.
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
        // As with the inode bitmap, bits that stand for no zone must be set.
        if (zone >= img.zone_count) {
            if (!set) {
                r.problem(Kind::zone_map,
                          "zone bitmap bit " + std::to_string(bit) + " past the zone count clear");
                ++reported;
            }
            continue;
        }
        // Catches both directions: a zone marked that no inode uses is lost space, and a zone in
        // use but not marked could be allocated a second time.
        bool claimed = owner.count(static_cast<std::uint32_t>(zone)) != 0;
        if (set != claimed) {
            r.problem(Kind::zone_map,
                      "zone " + std::to_string(zone) +
                          (set ? " marked but not claimed" : " claimed but not marked"),
                      0, static_cast<std::uint32_t>(zone));
            ++reported;
        }
    }
}

// Judges the root directory as a fresh file system has it, with every inode in use named directly
// in the root. It uses the zones check_files collected, so it must run later. Files in deeper
// directories come out as not_in_root, which judge_tree drops again when its own walk reaches
// them.
void check_root(MinixImage& img, Reader& r) {
    if (img.ninodes < 1)
        return;
    const MinixInode& root = img.inode(1);
    if ((root.mode & 0xF000) != 0x4000) {
        r.problem(Kind::root, "inode 1 is not a directory", 1);
        return;
    }
    if (root.size % static_cast<std::uint32_t>(img.dir_entry_size) != 0)
        r.problem(Kind::root, "root size not a whole number of entries", 1);
    // Without a first block there are no entries to judge, so the checks below are skipped as
    // well.
    if (root.data_zones.empty())
        return;
    img.root_block = r.read(std::uint64_t{root.data_zones[0]} * img.block_size, img.block_size);
    // Only the first block of the root is decoded. A size of 5000 with 1024-byte blocks and
    // 16-byte entries gives 1024 / 16 = 64 entries.
    std::uint32_t count = std::min<std::uint32_t>(root.size, img.block_size) /
                          static_cast<std::uint32_t>(img.dir_entry_size);
    const std::size_t number_bytes = img.version == 3 ? 4 : 2;
    std::set<std::uint32_t> named;
    std::uint32_t subdirs = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::size_t at = i * static_cast<std::size_t>(img.dir_entry_size);
        MinixDirEntry e;
        e.inode = number_bytes == 4 ? le32_at(img.root_block, at) : le16_at(img.root_block, at);
        const std::size_t name_at = at + number_bytes;
        const std::size_t name_end = name_at + std::size_t(img.name_length);
        // A name that fills its whole field has no terminating zero, so the field's end must bound
        // the loop too.
        for (std::size_t c = name_at; c < name_end && img.root_block[c] != 0; ++c)
            e.name.push_back(static_cast<char>(img.root_block[c]));
        // Kept even when the slot is empty, so that positions 0 and 1 below are really the first
        // two slots on disk.
        img.root_entries.push_back(e);
        if (e.inode == 0)
            continue;
        // The range test comes first, so no inode beyond the table is looked up.
        if (e.inode > img.ninodes || !img.inode(e.inode).in_use()) {
            r.problem(Kind::free_inode_named,
                      "entry " + e.name + " names a free inode " + std::to_string(e.inode),
                      e.inode);
            continue;
        }
        named.insert(e.inode);
        if (e.name != "." && e.name != ".." && (img.inode(e.inode).mode & 0xF000) == 0x4000)
            ++subdirs;
    }
    if (img.root_entries.size() < 2 || img.root_entries[0].name != "." ||
        img.root_entries[0].inode != 1 || img.root_entries[1].name != ".." ||
        img.root_entries[1].inode != 1)
        r.problem(Kind::root, "root does not begin with . and .. naming inode 1", 1);
    // The root is named by its own two entries and by the .. of each subdirectory: one
    // subdirectory makes 3 links.
    if (root.nlinks != 2 + subdirs)
        r.problem(Kind::root, "root link count " + std::to_string(root.nlinks), 1);
    // Every inode in use but the root is reached from the root (mkfs makes no deeper tree).
    for (const auto& ino : img.inodes)
        if (ino.in_use() && ino.number != 1 && named.count(ino.number) == 0)
            r.problem(Kind::not_in_root,
                      "inode " + std::to_string(ino.number) + " in use but not in the root",
                      ino.number);
}

}  // namespace

bool MinixImage::inode_bit(std::uint32_t n) const {
    return bit_at(inode_map, n);
}

// Expects a data zone: s_firstdatazone itself is bit 1, because bit 0 stands for no zone.
bool MinixImage::zone_bit(std::uint32_t zone) const {
    return bit_at(zone_map, std::uint64_t{zone} - s_firstdatazone + 1);
}

namespace {

// Decodes in dependency order: the superblock gives the version, the version gives the field
// positions, and these give the geometry by which the bitmaps, inodes and files are read. Problems
// go straight into img.findings through the Reader. An early return leaves the later parts of img
// unfilled, with a finding that tells why.
void read_image(const std::string& path, MinixImage& img) {
    Reader r(path, img.findings);
    if (!r.ok())
        return;
    img.file_size = r.file_size();
    img.boot_block = r.read(0, SUPER_AT);
    auto sb = r.read(SUPER_AT, SUPER_BYTES);
    // So far only a short read can have been reported. Without a whole superblock nothing can be
    // decoded, and readable is not set.
    if (!img.findings.empty())
        return;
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
    // Past the last field: byte 24 (versions 1 and 2) or 32 (version 3) on.
    bool tail_zero = true;
    // Every byte from tail on is looked at, but they lead to one problem at most.
    for (std::size_t i = tail; i < SUPER_BYTES; ++i)
        tail_zero = tail_zero && sb[i] == 0;
    if (!tail_zero)
        r.problem(Kind::superblock,
                  "superblock bytes " + std::to_string(tail) + " to 1023 not zero");

    // For the older versions the magic gives both the name length and the choice between version 1
    // and 2.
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
            // The version 3 magic counts only at byte 24. Found at byte 16, it leaves version
            // unset and falls through to the bad magic report.
            if (img.version == 3) {
                img.name_length = 60;
                break;
            }
            [[fallthrough]];
        default:
            r.problem(Kind::superblock, "bad magic " + std::to_string(img.s_magic));
            // Without a known magic neither the entry size nor the inode layout is known, so
            // reading ends here.
            return;
    }
    if (img.version == 0)
        img.version = img.version2 ? 2 : 1;
    if (img.version == 3) {
        // The kernel switches to s_blocksize, which must be a power of two
        // from 1024 to its page size.
        if (!block_size_mountable(img.s_blocksize)) {
            // Every later offset is a multiple of the block size, so a bad one ends the decoding
            // instead of being carried on.
            r.problem(Kind::superblock,
                      "block size " + std::to_string(img.s_blocksize) + " not mountable");
            return;
        }
        img.block_size = img.s_blocksize;
        img.dir_entry_size = 64;
        img.ninodes = img.s_ninodes3;
    } else {
        // A two-byte inode number precedes the name, which makes entries of 16 or 32 bytes. In
        // version 3 a four-byte number and 60 name bytes make 64.
        img.dir_entry_size = img.name_length + 2;
        img.ninodes = img.s_ninodes;
    }
    // Version 1 counts its zones in the 16-bit field, the others in the 32-bit one.
    img.zone_count = img.version == 1 ? img.s_nzones : img.s_zones;
    // A 1024-byte block holds 16 wide records or 32 narrow ones. 100 wide inodes take (100 + 15) /
    // 16 = 7 blocks.
    const std::uint32_t per_block = img.block_size / (img.wide() ? 64 : 32);
    img.inode_blocks =
        static_cast<std::uint32_t>((std::uint64_t{img.ninodes} + per_block - 1) / per_block);
    // A problem found here doesn't stop the reads below. They use the fields as stored, and
    // whatever lies past the end of the image comes back as zeros with a further report.
    check_superblock(img, r, sb);

    const std::uint64_t bs = img.block_size;
    img.inode_map = r.read(2 * bs, static_cast<std::size_t>(std::uint64_t{img.s_imap_blocks} * bs));
    img.zone_map = r.read((2 + std::uint64_t{img.s_imap_blocks}) * bs,
                          static_cast<std::size_t>(std::uint64_t{img.s_zmap_blocks} * bs));
    // The order is fixed: check_files needs the inodes and both bitmaps, and check_root needs the
    // data zones that check_files fills in.
    decode_inodes(img, r);
    check_files(img, r);
    check_root(img, r);
}

}  // namespace

// Returns an image even on failure, so callers look at readable and at the findings. The problems
// are the findings' texts in the same order.
MinixImage read_minix_image(const std::string& path) {
    MinixImage img;
    read_image(path, img);
    for (const auto& found : img.findings)
        img.problems.push_back(found.text);
    return img;
}

// One line for each problem, or the single line "consistent" when there are none, so the result is
// never empty.
std::string describe_problems(const MinixImage& image) {
    std::string out;
    for (const auto& p : image.problems)
        out += p + "\n";
    return out.empty() ? "consistent\n" : out;
}

namespace {

bool is_directory(std::uint16_t mode) {
    return (mode & 0xF000) == 0x4000;
}

// What a walk from the root gathers, shared by all levels of the recursion. The root counts as
// reached from the start because no entry other than . and .. has to name it.
struct Tree {
    std::map<std::uint32_t, std::uint32_t> entries_naming;  // inode -> entries, "." and ".." aside
    std::map<std::uint32_t, std::uint32_t> subdirectories;  // directory -> directories in it
    std::set<std::uint32_t> reached{1};
    std::map<std::string, std::uint32_t> paths;  // "a", "a/b", ... -> inode
};

// Reads one directory through all its blocks, records its entries in tree and descends into
// subdirectories. The reader must be open on the file img was decoded from, because the zones come
// from img and the bytes from the reader. Unlike check_root, it is not limited to the first block
// or the first level.
void walk_directory(const MinixImage& img, Reader& reader, std::uint32_t dir, std::uint32_t parent,
                    const std::string& prefix, Tree& tree) {
    const auto& inode = img.inode(dir);
    auto entry_size = static_cast<std::uint32_t>(img.dir_entry_size);
    std::uint32_t entries = inode.size / entry_size;
    const std::uint32_t block_size = img.block_size;
    // The inode number of an entry: 32 bits in version 3, 16 before.
    const std::size_t number_bytes = img.version == 3 ? 4 : 2;
    std::vector<std::uint8_t> block(block_size);
    for (std::uint32_t i = 0; i < entries; ++i) {
        std::uint32_t at = i * entry_size;
        // Entry sizes of 16, 32 and 64 divide the block size, so no entry crosses a block. With
        // 32-byte entries and 1024-byte blocks, entry 32 is at byte 1024 and loads the second
        // block.
        if (at % block_size == 0) {
            std::size_t index = at / block_size;
            if (index >= inode.data_zones.size())
                return;  // the reader has reported the missing zone
            if (!reader.read_into(std::uint64_t{inode.data_zones[index]} * block_size, block)) {
                reader.problem(Kind::unreadable, "cannot read directory " + std::to_string(dir),
                               dir, inode.data_zones[index]);
                return;
            }
        }
        const std::size_t entry = at % block_size;
        std::uint32_t number = number_bytes == 4 ? le32_at(block, entry) : le16_at(block, entry);
        std::string name;
        for (std::size_t c = entry + number_bytes; c < entry + entry_size && block[c] != 0; ++c)
            name.push_back(static_cast<char>(block[c]));
        // The kernel takes the first two slots for "." and "..", whatever they hold.
        if (i < 2) {
            // The root is its own parent: the callers pass inode 1 for both.
            if (name != (i == 0 ? "." : "..") || number != (i == 0 ? dir : parent))
                reader.problem(Kind::directory,
                               "directory " + std::to_string(dir) +
                                   " does not begin with . and .. naming itself and its parent",
                               dir);
            continue;
        }
        // An entry with inode number 0 is an unused slot, whatever name is left in it.
        if (number == 0)
            continue;
        if (number > img.ninodes || !img.inode(number).in_use()) {
            reader.problem(Kind::free_inode_named,
                           "directory " + std::to_string(dir) + " entry " + name +
                               " names free inode " + std::to_string(number),
                           number);
            continue;
        }
        // Such a name would make an ambiguous path, so the entry is reported and left out of both
        // the paths and the link counts.
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
            reader.problem(Kind::directory,
                           "directory " + std::to_string(dir) + " holds the name \"" + name + "\"",
                           dir);
            continue;
        }
        const std::string path = prefix.empty() ? name : prefix + "/" + name;
        // A name that occurs twice in a directory keeps only the later inode here, while both
        // entries are counted in the next line.
        tree.paths[path] = number;
        ++tree.entries_naming[number];
        if (is_directory(img.inode(number).mode)) {
            ++tree.subdirectories[dir];
            // insert tells whether the inode is new, so each directory is walked once. A directory
            // entered under itself or under two names therefore can't make the recursion endless.
            if (tree.reached.insert(number).second)
                walk_directory(img, reader, number, dir, path, tree);
        } else {
            tree.reached.insert(number);
        }
    }
}

// The contents of an inode's blocks in file order, holes as zeros, cut to its size.
std::vector<std::uint8_t> contents(const MinixImage& img, Reader& r, const MinixInode& ino) {
    // Zeroed at full size, so holes, also those at the end of the file, need no write.
    std::vector<std::uint8_t> out(ino.size, 0);
    for (std::size_t b = 0; b < ino.block_zones.size(); ++b) {
        if (ino.block_zones[b] == 0)
            continue;
        const std::size_t from = b * img.block_size;
        // The last block is cut to the file's size: for 1500 bytes in 1024-byte blocks, block 1
        // gives 476. The subtraction can't go below zero because place() refuses blocks past the
        // size.
        const std::size_t count = std::min<std::size_t>(img.block_size, out.size() - from);
        auto block = r.read(std::uint64_t{ino.block_zones[b]} * img.block_size, count);
        std::copy(block.begin(), block.end(), out.begin() + static_cast<std::ptrdiff_t>(from));
    }
    return out;
}

}  // namespace

// Judges an image that may have directories below the root. It walks the tree anew from path and
// puts together the findings that still hold, the problems of the walk, and the inodes that are
// unreachable or have a wrong link count. path must name the file image was read from. If it can't
// be opened, that one problem is the whole result.
std::vector<MinixProblem> judge_tree(const MinixImage& image, const std::string& path) {
    std::vector<MinixProblem> walked;
    Tree tree;
    {
        Reader reader(path, walked);
        if (!reader.ok())
            return walked;
        // If the root is no directory nothing is walked, and every other inode in use is then
        // reported as being in no directory.
        if (image.ninodes >= 1 && is_directory(image.inode(1).mode))
            walk_directory(image, reader, 1, 1, "", tree);
    }

    // The walk judges the root rule of a fresh image for deeper files.
    std::vector<MinixProblem> problems;
    // Only not_in_root findings are dropped, and only for inodes the walk reached; all others are
    // passed on unchanged.
    for (const auto& p : image.findings)
        if (p.kind != Kind::not_in_root || tree.reached.count(p.inode) == 0)
            problems.push_back(p);
    problems.insert(problems.end(), walked.begin(), walked.end());
    for (const auto& inode : image.inodes) {
        if (!inode.in_use())
            continue;
        if (tree.reached.count(inode.number) == 0) {
            problems.push_back(
                {Kind::in_no_directory, inode.number, 0,
                 "inode " + std::to_string(inode.number) + " in use but in no directory"});
            continue;
        }
        // A directory: its entry in the parent (the root: its own ".."), its
        // ".", and each subdirectory's "..".
        std::uint32_t links = is_directory(inode.mode) ? 2 + tree.subdirectories[inode.number]
                                                       : tree.entries_naming[inode.number];
        if (inode.nlinks != links)
            problems.push_back({Kind::link_count, inode.number, 0,
                                "inode " + std::to_string(inode.number) + " has " +
                                    std::to_string(inode.nlinks) + " links, " +
                                    std::to_string(links) + " entries name it"});
    }
    return problems;
}

// Maps each path, written without a leading slash, to its inode. Problems are discarded, so a
// damaged or unreadable image gives a partial or empty map; judge_tree does the same walk and
// reports them.
std::map<std::string, std::uint32_t> minix_paths(const MinixImage& image, const std::string& path) {
    std::vector<MinixProblem> ignored;
    Tree tree;
    Reader reader(path, ignored);
    if (reader.ok() && image.ninodes >= 1 && is_directory(image.inode(1).mode))
        walk_directory(image, reader, 1, 1, "", tree);
    return tree.paths;
}

// inode must be a number image has a record for. Problems are discarded here as well: a block that
// can't be read in full leaves zeros in the result, which still has the inode's size.
std::vector<std::uint8_t> read_minix_file(const std::string& path, const MinixImage& image,
                                          std::uint32_t inode) {
    std::vector<MinixProblem> ignored;
    Reader reader(path, ignored);
    return contents(image, reader, image.inode(inode));
}

}  // namespace sysforge::testing
