// SPDX-License-Identifier: GPL-2.0-or-later
// The zones the builder takes for itself. They are recorded here and marked in
// the zone map only at the commit, because until the bad-block inode is built
// every set data-zone bit stands for a bad block.
#include "volinit.h"

namespace volinit {

std::uint32_t next_free_zone(Volinit& v) {
    if (v.allocated_zone_count + 1 > MAX_ALLOCATED_ZONES - 1)
        fatal(v, "%s", _("too many bad blocks"));
    std::uint32_t zone = v.allocated_zone_count == 0
                             ? v.super.s_firstdatazone.get()
                             : v.allocated_zones[v.allocated_zone_count - 1] + 1;
    std::uint32_t limit = v.zone_count();
    while (zone < limit && zone_bit_set(v, zone))
        ++zone;
    if (zone >= limit)
        fatal(v, "%s", _("not enough good blocks"));
    v.allocated_zones[v.allocated_zone_count++] = zone;
    return zone;
}

std::uint32_t zones_taken(const Volinit& v, std::uint64_t bad_zones) {
    constexpr std::uint64_t DIRECT = 7;
    const std::uint64_t n = v.version2 ? LayoutV2::ZONES_PER_BLOCK : LayoutV1::ZONES_PER_BLOCK;
    std::uint64_t taken = 1;  // the root directory
    if (bad_zones > DIRECT)
        ++taken;  // the first indirect block
    if (bad_zones > DIRECT + n)
        taken += 1 + (bad_zones - DIRECT - n + n - 1) / n;  // double indirect and its blocks
    return static_cast<std::uint32_t>(taken);
}

void refuse_unless_the_zones_fit(const Volinit& v) {
    std::uint64_t bad_zones = 0;
    for (std::uint32_t z = next_bad_zone(v, 0); z != 0; z = next_bad_zone(v, z))
        ++bad_zones;
    if (bad_zones > bad_block_capacity(v))
        fatal(v, "%s", _("too many bad blocks"));
    // The same walk as next_free_zone's, without taking anything.
    const std::uint32_t limit = v.zone_count();
    std::int32_t count = v.allocated_zone_count;
    std::uint32_t zone =
        count == 0 ? v.super.s_firstdatazone.get() : v.allocated_zones[count - 1] + 1;
    for (std::uint32_t k = zones_taken(v, bad_zones); k > 0; --k) {
        if (count + 1 > MAX_ALLOCATED_ZONES - 1)
            fatal(v, "%s", _("too many bad blocks"));
        while (zone < limit && zone_bit_set(v, zone))
            ++zone;
        if (zone >= limit)
            fatal(v, "%s", _("not enough good blocks"));
        ++count;
        ++zone;
    }
}

void commit_allocated_zones(Volinit& v) {
    for (std::int32_t i = 0; i < v.allocated_zone_count; ++i)
        set_zone_bit(v, v.allocated_zones[i]);
}

}  // namespace volinit
