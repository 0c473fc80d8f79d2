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

void commit_allocated_zones(Volinit& v) {
    for (std::int32_t i = 0; i < v.allocated_zone_count; ++i)
        set_zone_bit(v, v.allocated_zones[i]);
}

}  // namespace volinit
