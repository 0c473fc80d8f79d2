// SPDX-License-Identifier: GPL-2.0-or-later
// The zone allocator: zones handed out in order past the bad ones, recorded
// exactly, and marked only at the commit.
#include <gtest/gtest.h>

#include "volinit_support.h"

using namespace volinit;
using namespace volinit_tests;

namespace {

TEST(ZoneAllocator, HandsOutZonesInOrderSkippingBadOnes) {
    Planned p(1440, false);
    EXPECT_EQ(p.take(), 19u);
    EXPECT_FALSE(zone_bit_set(p.v.tables, 19));  // not marked until the commit
    p.commit();
    EXPECT_TRUE(zone_bit_set(p.v.tables, 19));

    Planned q(1440, false);
    for (std::uint32_t z : {19u, 20u, 21u, 23u})
        set_zone_bit(q.v.tables, z);
    EXPECT_EQ(q.take(), 22u);
    EXPECT_EQ(q.take(), 24u);
    EXPECT_EQ(q.v.allocator.count, 2);
    EXPECT_FALSE(zone_bit_set(q.v.tables, 22));
    EXPECT_FALSE(zone_bit_set(q.v.tables, 24));
    q.commit();
    EXPECT_TRUE(zone_bit_set(q.v.tables, 22));
    EXPECT_TRUE(zone_bit_set(q.v.tables, 24));
    EXPECT_FALSE(zone_bit_set(q.v.tables, 25));
}

TEST(ZoneAllocator, RecordsZonesAbove65535Exactly) {
    Planned p(70000, true);
    std::uint32_t first = p.v.tables.figures.firstdatazone;
    // Every zone up to 65600 bad: the first good one does not fit 16 bits.
    set_bit_range(p.v.tables.zone_map.get(), 1, 65600 - first + 2);
    EXPECT_TRUE(zone_bit_set(p.v.tables, 65600));
    EXPECT_EQ(p.take(), 65601u);
    EXPECT_EQ(p.v.allocator.zones[0], 65601u);
    EXPECT_EQ(p.take(), 65602u);
    p.commit();
    EXPECT_TRUE(zone_bit_set(p.v.tables, 65601));
    EXPECT_TRUE(zone_bit_set(p.v.tables, 65602));
    EXPECT_FALSE(zone_bit_set(p.v.tables, 65603));
}

using ZoneAllocatorDeathTest = ::testing::Test;

TEST_F(ZoneAllocatorDeathTest, EndsWhenNoGoodZoneIsLeftOrTheTableIsFull) {
    EXPECT_EXIT(
        {
            Planned p(1440, false);
            set_bit_range(p.v.tables.zone_map.get(), 1, 1440 - 19 + 1);
            p.take();
        },
        ::testing::ExitedWithCode(EXIT_FATAL), "^volinit: not enough good blocks\n$");
    EXPECT_EXIT(
        {
            Planned p(10, false, 1000);  // no data zone at all
            p.take();
        },
        ::testing::ExitedWithCode(EXIT_FATAL), "^volinit: not enough good blocks\n$");

    Planned p(1440, false);
    for (int i = 0; i < 511; ++i)
        ASSERT_EQ(p.take(), 19u + static_cast<std::uint32_t>(i));
    EXPECT_EXIT(p.take(), ::testing::ExitedWithCode(EXIT_FATAL),
                "^volinit: too many bad blocks\n$");

    // The last zone can be handed out; one past it cannot.
    Planned q(1440, false);
    set_bit_range(q.v.tables.zone_map.get(), 1, 1439 - 19 + 1);
    EXPECT_EQ(q.take(), 1439u);
    EXPECT_EXIT(q.take(), ::testing::ExitedWithCode(EXIT_FATAL),
                "^volinit: not enough good blocks\n$");
}

}  // namespace
