// SPDX-License-Identifier: GPL-2.0-or-later
// The bits of the inode and zone maps. A zone's bit counts from the first
// data zone, which is bit 1; bit 0 stands for no zone and is always set.
#include <cstring>

#include "volinit.h"

namespace volinit {

namespace {

void change_bit_range(std::uint8_t* map, std::uint64_t first, std::uint64_t end, bool set) {
    auto change = [&](std::uint64_t bit) {
        auto mask = static_cast<std::uint8_t>(1u << (bit % 8));
        if (set)
            map[bit / 8] = static_cast<std::uint8_t>(map[bit / 8] | mask);
        else
            map[bit / 8] = static_cast<std::uint8_t>(map[bit / 8] & ~mask);
    };
    while (first < end && first % 8 != 0)
        change(first++);
    if (end - first >= 8) {
        std::uint64_t bytes = (end - first) / 8;
        std::memset(map + first / 8, set ? 0xFF : 0x00, static_cast<std::size_t>(bytes));
        first += bytes * 8;
    }
    while (first < end)
        change(first++);
}

std::uint64_t zone_bit(const Tables& t, std::uint32_t zone) {
    return std::uint64_t{zone} - t.figures.firstdatazone + 1;
}

}  // namespace

void set_bit_range(std::uint8_t* map, std::uint64_t first, std::uint64_t end) {
    change_bit_range(map, first, end, true);
}

void clear_bit_range(std::uint8_t* map, std::uint64_t first, std::uint64_t end) {
    change_bit_range(map, first, end, false);
}

void set_inode_bit(Tables& t, std::uint32_t inode) {
    set_bit_range(t.inode_map.get(), inode, std::uint64_t{inode} + 1);
}

void set_zone_bit(Tables& t, std::uint32_t zone) {
    std::uint64_t bit = zone_bit(t, zone);
    set_bit_range(t.zone_map.get(), bit, bit + 1);
}

bool zone_bit_set(const Tables& t, std::uint32_t zone) {
    std::uint64_t bit = zone_bit(t, zone);
    return (t.zone_map[static_cast<std::size_t>(bit / 8)] >> (bit % 8)) & 1u;
}

}  // namespace volinit
