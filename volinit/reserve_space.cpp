// SPDX-License-Identifier: GPL-2.0-or-later
// The space of an image file is reserved before the first write, so that a
// full filesystem ends the run with the file as it was found, not with half
// the tables written over its bytes.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "volinit.h"

namespace volinit {

std::vector<ByteRange> ranges_written(const Volinit& v) {
    const Settings& s = v.settings;
    const Tables& t = v.tables;
    const std::uint64_t block = s.block_size();
    std::vector<ByteRange> ranges;
    ranges.push_back({0, BOOT_BLOCK_SIZE});
    ranges.push_back({SUPER_BLOCK_OFFSET, SUPER_BLOCK_OFFSET + SUPER_BLOCK_SIZE});
    const std::uint64_t tables_blocks =
        std::uint64_t{t.figures.imap_blocks} + t.figures.zmap_blocks + t.figures.inode_blocks;
    ranges.push_back({2 * block, (2 + tables_blocks) * block});
    // The zones the root directory and the bad-block inode will take, found
    // as the allocator will find them.
    // Each bad zone is counted once as it is marked.
    const auto bad_zones = static_cast<std::uint64_t>(t.bad_block_count);
    Allocator a = v.allocator;
    for (std::uint32_t k = zones_taken(*s.layout, bad_zones); k > 0; --k) {
        const std::uint64_t zone = next_free_zone(s, t, a);
        ranges.push_back({zone * block, (zone + 1) * block});
    }
    // The marks of earlier contents that are erased are bytes the file
    // already holds: overwriting them takes no new space.
    return ranges;
}

void reserve_space(const Settings& s, const Target& t, std::vector<ByteRange> ranges) {
    struct stat st {};
    if (fstat(t.fd, &st) != 0)
        fatal(s, _("unable to stat %s"), s.device_name);
    if (!S_ISREG(st.st_mode))
        return;
    std::sort(ranges.begin(), ranges.end(),
              [](const ByteRange& a, const ByteRange& b) { return a.first < b.first; });
    // Neighbours are reserved by one call.
    std::vector<ByteRange> merged;
    for (const ByteRange& r : ranges) {
        if (r.end <= r.first)
            continue;
        if (!merged.empty() && r.first <= merged.back().end)
            merged.back().end = std::max(merged.back().end, r.end);
        else
            merged.push_back(r);
    }
    for (const ByteRange& r : merged) {
        int result;
        do
            result = fallocate(t.fd, 0, static_cast<off_t>(r.first),
                               static_cast<off_t>(r.end - r.first));
        while (result != 0 && errno == EINTR);
        if (result == 0)
            continue;
        // A filesystem that cannot reserve is written as it always was.
        if (errno == EOPNOTSUPP || errno == ENOSYS)
            return;
        if (errno == ETXTBSY) {
            // The kernel's own word that the file is active swap.
            print_in_use_line(s);
            fatal(s, _("%s is in use as swap"), s.device_name);
        }
        fatal(s, _("unable to reserve the space of the filesystem on %s: %s"), s.device_name,
              std::strerror(errno));
    }
}

}  // namespace volinit
