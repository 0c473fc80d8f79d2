// SPDX-License-Identifier: GPL-2.0-or-later
// The zones the builder takes for itself. They are recorded here and marked in
// the zone map only at the commit, because until the bad-block inode is built
// every set data-zone bit stands for a bad block.
#include "volinit.h"

namespace volinit {

namespace {

// The zone the allocator looks at next.
std::uint32_t search_start(const Tables& t, std::int32_t count, const Allocator& a) {
    return count == 0 ? t.figures.firstdatazone : a.zones[count - 1] + 1;
}

}  // namespace

std::uint32_t next_free_zone(const Settings& s, const Tables& t, Allocator& a) {
    // No run reaches this: the root and the bad-block inode take at most 259
    // zones (version 2: root, indirect, double indirect and 256 below it).
    if (a.count + 1 > MAX_ALLOCATED_ZONES - 1)
        fatal(s, "%s", _("too many bad blocks"));
    std::uint32_t zone = search_start(t, a.count, a);
    while (zone < t.zones && zone_bit_set(t, zone))
        ++zone;
    if (zone >= t.zones)
        fatal(s, "%s", _("not enough good blocks"));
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
    if (bad_zones > s.layout->bad_block_capacity)
        fatal(s, "%s", _("too many bad blocks"));
    // The same walk as next_free_zone's, without taking anything.
    std::int32_t count = v.allocator.count;
    std::uint32_t zone = search_start(t, count, v.allocator);
    for (std::uint32_t k = zones_taken(*s.layout, bad_zones); k > 0; --k) {
        if (count + 1 > MAX_ALLOCATED_ZONES - 1)
            fatal(s, "%s", _("too many bad blocks"));
        while (zone < t.zones && zone_bit_set(t, zone))
            ++zone;
        if (zone >= t.zones)
            fatal(s, "%s", _("not enough good blocks"));
        ++count;
        ++zone;
    }
}

void commit_allocated_zones(const Allocator& a, Tables& t) {
    for (std::int32_t i = 0; i < a.count; ++i)
        set_zone_bit(t, a.zones[i]);
}

}  // namespace volinit
