// SPDX-License-Identifier: GPL-2.0-or-later
// The bit operations on the maps.
#include <gtest/gtest.h>

#include <cstring>

#include "volinit.h"

using namespace volinit;

namespace {

// Sets and then clears bit ranges that start on and off byte boundaries, from empty up to 30 bits
// long, and reads the map back after both steps.
bool bit(const std::uint8_t* map, std::uint32_t n) {
    return (map[n / 8] >> (n % 8)) & 1;
}

TEST(BitRanges, ChangeExactlyTheBitsAsked) {
    for (std::uint64_t first : {0u, 1u, 7u, 8u, 13u})
        for (std::uint64_t end : {first, first + 1, first + 7, first + 8, first + 30}) {
            // The furthest range ends at 13 + 30 = 43, so the rest of the 64 bits shows a write
            // that runs too far.
            std::uint8_t map[8];
            std::memset(map, 0, sizeof map);
            set_bit_range(map, first, end);
            for (std::uint32_t n = 0; n < 64; ++n)
                ASSERT_EQ(bit(map, n), n >= first && n < end) << first << " " << end << " " << n;
            clear_bit_range(map, first, end);
            for (auto b : map)
                ASSERT_EQ(b, 0);
        }
}

}  // namespace
