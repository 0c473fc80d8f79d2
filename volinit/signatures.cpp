// SPDX-License-Identifier: GPL-2.0-or-later
// The marks by which the system's tools tell what a device holds (the
// superblocks of earlier filesystems, volume labels, partition tables), found
// with libblkid before anything is written and erased once the new filesystem
// is on the device, so that they see a MINIX filesystem and nothing else. Only
// the bytes of each mark are cleared; the data around them stays as it was.
#include <blkid.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "volinit.h"

namespace volinit {

namespace {

// libblkid is asked again after each find with that mark hidden, so that a
// backup behind a primary is found too; the bound stops a prober that kept
// finding marks from looping.
constexpr std::size_t MOST_SIGNATURES = 256;

[[noreturn]] void cannot_look(const Settings& s, int error) {
    if (error != 0)
        fatal(s,
              _("cannot look for earlier signatures on %s (%s); will not make a filesystem here!"),
              s.device_name, std::strerror(error));
    fatal(s, _("cannot look for earlier signatures on %s; will not make a filesystem here!"),
          s.device_name);
}

const char* probe_value(blkid_probe probe, const char* name, std::size_t* length = nullptr) {
    const char* data = nullptr;
    std::size_t size = 0;
    if (blkid_probe_lookup_value(probe, name, &data, &size) != 0)
        return nullptr;
    if (length != nullptr)
        *length = size;
    return data;
}

enum class Found { MARK, NO_MARK, MALFORMED };

// The mark of what the probe just found: a superblock, or else a partition table.
Found read_mark(blkid_probe probe, Signature* s) {
    const char* type = probe_value(probe, "TYPE");
    const char* magic = "SBMAGIC";
    const char* magic_offset = "SBMAGIC_OFFSET";
    if (type == nullptr) {
        type = probe_value(probe, "PTTYPE");
        magic = "PTMAGIC";
        magic_offset = "PTMAGIC_OFFSET";
    }
    std::size_t length = 0;
    const char* offset_text = probe_value(probe, magic_offset);
    if (type == nullptr || probe_value(probe, magic, &length) == nullptr || offset_text == nullptr)
        return Found::NO_MARK;
    char* end = nullptr;
    errno = 0;
    const unsigned long long offset = std::strtoull(offset_text, &end, 10);
    if (errno != 0 || end == offset_text || *end != '\0' || offset > UINT64_MAX - length)
        return Found::MALFORMED;
    if (length == 0)
        return Found::NO_MARK;
    s->type = type;
    s->offset = offset;
    s->length = length;
    return Found::MARK;
}

// Every mark the probe's prober finds, each hidden once found so that the next
// call finds what lies behind it (a backup superblock, the second GPT header).
// With bad blocks expected (-c, -l), a block that cannot be read ends only
// this prober's search, and the run says so at the end; otherwise it ends the
// run, as a check that cannot be made.
void find_marks(const Settings& settings, blkid_probe probe, bool bad_blocks_expected,
                EarlierSignatures& found) {
    for (;;) {
        errno = 0;
        const int result = blkid_do_probe(probe);
        if (result == 1)
            return;
        if (result != 0) {
            if (errno != EIO || !bad_blocks_expected)
                cannot_look(settings, errno);
            found.incomplete = true;
            return;
        }
        Signature s;
        switch (read_mark(probe, &s)) {
            case Found::MALFORMED:
                cannot_look(settings, 0);
            case Found::NO_MARK:
                // Nothing to erase and nothing to hide.
                return;
            case Found::MARK:
                break;
        }
        if (found.found.size() == MOST_SIGNATURES)
            cannot_look(settings, 0);
        found.found.push_back(s);
        errno = 0;
        if (blkid_probe_hide_range(probe, s.offset, s.length) != 0 ||
            blkid_probe_step_back(probe) != 0)
            cannot_look(settings, errno);
    }
}

// Whose a byte of the target is once the filesystem is written.
enum class Owner { NOBODY, FILESYSTEM, BAD_ZONE };

Owner owner_of(const Volinit& v, std::uint64_t offset) {
    // The boot block and the superblock, at byte 1024 whatever the block size.
    if (offset < SUPER_BLOCK_OFFSET + SUPER_BLOCK_SIZE)
        return offset < v.tables.boot_bytes || offset >= SUPER_BLOCK_OFFSET ? Owner::FILESYSTEM
                                                                            : Owner::NOBODY;
    const std::uint64_t block = offset / v.settings.block_size();
    // With blocks larger than 1024 bytes, the rest of block 0 and block 1 are
    // not written; the maps begin at block 2.
    if (block < 2)
        return Owner::NOBODY;
    if (block < v.tables.figures.firstdatazone)
        return Owner::FILESYSTEM;
    if (block >= v.tables.zones)
        return Owner::NOBODY;
    const auto zone = static_cast<std::uint32_t>(block);
    for (std::int32_t i = 0; i < v.allocator.count; ++i)
        if (v.allocator.zones[i] == zone)
            return Owner::FILESYSTEM;
    // A bad zone belongs to the bad-block file and is not written.
    return zone_bit_set(v.tables, zone) ? Owner::BAD_ZONE : Owner::NOBODY;
}

void erase_bytes(const Volinit& v, const Signature& s, std::uint64_t first, std::uint64_t end) {
    static const std::uint8_t zeros[MAX_BLOCK_SIZE]{};
    while (first < end) {
        const std::size_t count =
            end - first < sizeof zeros ? static_cast<std::size_t>(end - first) : sizeof zeros;
        if (pwrite(v.target.fd, zeros, count, static_cast<off_t>(first)) !=
            static_cast<ssize_t>(count))
            fatal(v.settings, _("unable to erase the %s signature at offset 0x%llx"),
                  s.type.c_str(), static_cast<unsigned long long>(s.offset));
        first += count;
    }
}

}  // namespace

void find_signatures(const Settings& s, const Target& t, bool bad_blocks_expected,
                     EarlierSignatures& found) {
    blkid_probe probe = blkid_new_probe();
    if (probe == nullptr)
        cannot_look(s, errno);
    errno = 0;
    if (blkid_probe_set_device(probe, t.fd, 0, 0) != 0)
        cannot_look(s, errno);
    // Each prober is asked alone, so that a block that cannot be read costs
    // only the marks of the probers that read it.
    errno = 0;
    if (blkid_probe_enable_partitions(probe, 0) != 0 ||
        blkid_probe_enable_superblocks(probe, 1) != 0 ||
        blkid_probe_set_superblocks_flags(
            probe, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_MAGIC | BLKID_SUBLKS_BADCSUM) != 0)
        cannot_look(s, errno);
    const char* name = nullptr;
    for (std::size_t i = 0; blkid_superblocks_get_name(i, &name, nullptr) == 0; ++i) {
        char* only[] = {const_cast<char*>(name), nullptr};
        errno = 0;
        if (blkid_probe_filter_superblocks_type(probe, BLKID_FLTR_ONLYIN, only) != 0)
            cannot_look(s, errno);
        find_marks(s, probe, bad_blocks_expected, found);
    }
    errno = 0;
    if (blkid_probe_enable_superblocks(probe, 0) != 0 ||
        blkid_probe_enable_partitions(probe, 1) != 0 ||
        // A GPT is found without its protective MBR too, which the boot block clears.
        blkid_probe_set_partitions_flags(probe, BLKID_PARTS_MAGIC | BLKID_PARTS_FORCE_GPT) != 0)
        cannot_look(s, errno);
    for (std::size_t i = 0; blkid_partitions_get_name(i, &name) == 0; ++i) {
        char* only[] = {const_cast<char*>(name), nullptr};
        errno = 0;
        if (blkid_probe_filter_partitions_type(probe, BLKID_FLTR_ONLYIN, only) != 0)
            cannot_look(s, errno);
        find_marks(s, probe, bad_blocks_expected, found);
    }
    blkid_free_probe(probe);
    // libblkid turned readahead off for its scattered reads; the scan reads in order.
    posix_fadvise(t.fd, 0, 0, POSIX_FADV_NORMAL);
    std::stable_sort(found.found.begin(), found.found.end(),
                     [](const Signature& a, const Signature& b) { return a.offset < b.offset; });
}

void erase_signatures(Volinit& v) {
    for (Signature& s : v.signatures.found) {
        const std::uint64_t end = s.offset + s.length;
        bool all_bad = true;
        bool all_ours = true;
        std::uint64_t run = end;  // where the bytes to erase began, or end for none
        for (std::uint64_t at = s.offset; at < end; ++at) {
            const Owner owner = owner_of(v, at);
            all_bad = all_bad && owner == Owner::BAD_ZONE;
            all_ours = all_ours && owner == Owner::FILESYSTEM;
            if (owner == Owner::NOBODY) {
                run = std::min(run, at);
                continue;
            }
            // A mark inside what the filesystem wrote is gone with that write.
            if (run < at)
                erase_bytes(v, s, run, at);
            run = end;
        }
        if (run < end)
            erase_bytes(v, s, run, end);
        s.left = all_bad;
        s.overwritten = all_ours;
    }
}

void report_signatures(const Settings& settings, const EarlierSignatures& found) {
    for (const Signature& s : found.found) {
        std::fprintf(stderr, "%s: ", settings.program_name);
        if (s.left)
            std::fprintf(
                stderr,
                _("the %s signature at offset 0x%llx lies in a bad block and is left as it is"),
                s.type.c_str(), static_cast<unsigned long long>(s.offset));
        else if (s.overwritten && s.type == "minix")
            std::fprintf(stderr, _("replaced the earlier %s filesystem on %s"), s.type.c_str(),
                         settings.device_name);
        else
            std::fprintf(stderr, _("erased the %s signature at offset 0x%llx"), s.type.c_str(),
                         static_cast<unsigned long long>(s.offset));
        std::fputc('\n', stderr);
    }
    if (found.incomplete) {
        std::fprintf(stderr, "%s: ", settings.program_name);
        std::fprintf(stderr,
                     _("some blocks of %s could not be read in the search for earlier "
                       "signatures; any signature in them is left as it is"),
                     settings.device_name);
        std::fputc('\n', stderr);
    }
}

}  // namespace volinit
