// SPDX-License-Identifier: GPL-2.0-or-later
// The bad zones, whichever source found them (the scan or the list): marked in
// the zone map, which is the bad list until the bad-block inode is built.
#include <cstdio>
#include <cstring>

#include "volinit.h"

namespace volinit {

void mark_bad_zone(const Settings& s, Tables& t, std::int64_t block) {
    if (block < static_cast<std::int64_t>(t.figures.firstdatazone))
        fatal(s, _("bad blocks before data-area: cannot make fs"));
    // Beyond the filesystem: nothing of it can land there.
    if (block >= static_cast<std::int64_t>(t.zones))
        return;
    const auto zone = static_cast<std::uint32_t>(block);
    // Counted once, so the count and the bad-block file's size match its zones.
    if (zone_bit_set(t, zone))
        return;
    set_zone_bit(t, zone);
    ++t.bad_block_count;
}

void finish_bad_zones(const Settings& s, const Tables& t) {
    if (t.bad_block_count == 1)
        std::fputs(_("one bad block\n"), stdout);
    else if (t.bad_block_count > 1)
        std::printf(_("%d bad blocks\n"), t.bad_block_count);
    // Refused here, before anything is written, rather than after the
    // bad-block inode's indirect blocks are on the device.
    refuse_unless_bad_zones_fit(s, static_cast<std::uint64_t>(t.bad_block_count));
}

std::uint32_t next_bad_zone(const Tables& t, std::uint32_t zone) {
    const std::uint32_t first = t.figures.firstdatazone;
    const std::uint32_t limit = t.zones;
    std::uint32_t z = zone == 0 ? first : zone + 1;
    while (z < limit) {
        // Bad zones are few: step over whole words of clear bits. A word is
        // looked at only when every zone it stands for lies below the limit,
        // so it lies inside the map.
        const std::uint32_t bit = z - first + 1;
        if (bit % 64 == 0 && limit - z >= 64) {
            std::uint64_t word;
            std::memcpy(&word, t.zone_map.get() + bit / 8, sizeof word);
            if (word == 0) {
                z += 64;
                continue;
            }
        }
        if (zone_bit_set(t, z))
            return z;
        ++z;
    }
    return 0;
}

}  // namespace volinit
