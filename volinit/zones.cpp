// SPDX-License-Identifier: GPL-2.0-or-later
// The zones the builder takes for itself. They are recorded here and marked in
// the zone map only at the commit, because until the bad-block inode is built
// every set data-zone bit stands for a bad block.
#include "volinit.h"

namespace volinit {

namespace {

// The zone the allocator hands out after taken zones, the last of them
// before zone: the next one neither bad nor past the filesystem. Taking a
// zone and the check before the first write both walk this way.
std::uint32_t free_zone_from(const Settings& s, const Tables& t, std::int32_t taken,
                             std::uint32_t zone) {
    // No run reaches this: the bound is far above what the root and a full
    // bad-block inode take.
    if (taken + 1 > s.layout->most_zones_taken)
        too_many_bad_blocks(s);
    while (zone < t.zones && zone_bit_set(t, zone))
        ++zone;
    if (zone >= t.zones)
        fatal(s, "%s", _("not enough good blocks"));
    return zone;
}

// Where the walk begins after the zones taken so far.
std::uint32_t search_start(const Tables& t, const Allocator& a) {
    return a.count == 0 ? t.figures.firstdatazone : a.zones[a.count - 1] + 1;
}

}  // namespace

void too_many_bad_blocks(const Settings& s) {
    fatal(s, "%s", _("too many bad blocks"));
}

void refuse_unless_bad_zones_fit(const Settings& s, std::uint64_t bad_zones) {
    if (bad_zones > s.layout->bad_block_capacity)
        too_many_bad_blocks(s);
}

std::uint32_t next_free_zone(const Settings& s, const Tables& t, Allocator& a) {
    const std::uint32_t zone = free_zone_from(s, t, a.count, search_start(t, a));
    a.zones[a.count++] = zone;
    return zone;
}

std::uint32_t zones_taken(const Layout& layout, std::uint64_t bad_zones) {
    const std::uint64_t n = layout.zones_per_block;
    std::uint64_t taken = 1;  // the root directory
    if (bad_zones > DIRECT_ZONES)
        ++taken;  // the first indirect block
    if (bad_zones > DIRECT_ZONES + n)
        taken += 1 + (bad_zones - DIRECT_ZONES - n + n - 1) / n;  // double indirect and its blocks
    return static_cast<std::uint32_t>(taken);
}

void refuse_unless_the_zones_fit(const Volinit& v) {
    const Settings& s = v.settings;
    const Tables& t = v.tables;
    std::uint64_t bad_zones = 0;
    for (std::uint32_t z = next_bad_zone(t, 0); z != 0; z = next_bad_zone(t, z))
        ++bad_zones;
    refuse_unless_bad_zones_fit(s, bad_zones);
    // next_free_zone's walk, without taking anything.
    std::int32_t taken = v.allocator.count;
    std::uint32_t zone = search_start(t, v.allocator);
    for (std::uint32_t k = zones_taken(*s.layout, bad_zones); k > 0; --k)
        zone = free_zone_from(s, t, taken++, zone) + 1;
}

void commit_allocated_zones(const Allocator& a, Tables& t) {
    for (std::int32_t i = 0; i < a.count; ++i)
        set_zone_bit(t, a.zones[i]);
}

}  // namespace volinit
