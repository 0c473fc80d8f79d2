// SPDX-License-Identifier: GPL-2.0-or-later
// The zones a file takes: the walk counts them over runs of data blocks, the
// copy builds the indirect blocks block by block. The two must agree, or a
// tree planned to fit would not.
#include <gtest/gtest.h>

#include <map>

#include "source_tree.h"

namespace {

using volinit::Extent;

struct Built {
    std::uint64_t data = 0;
    std::uint64_t indirect = 0;
    std::uint32_t slots[10]{};
    std::map<std::uint32_t, std::vector<std::uint8_t>> blocks;  // zone -> indirect block
    std::uint32_t next = 1000;
};

std::uint32_t take(void* context) {
    return static_cast<Built*>(context)->next++;
}

void keep(void* context, std::uint32_t zone, const std::uint8_t* block) {
    auto& b = *static_cast<Built*>(context);
    b.blocks[zone].assign(block, block + 1024);
}

Built build(const std::vector<Extent>& runs, std::uint32_t per_block) {
    Built b;
    volinit::IndirectBlocks tree(1024, per_block, take, keep, &b);
    for (const Extent& r : runs)
        for (std::uint64_t k = r.start; k < r.end; ++k, ++b.data)
            tree.add(k, static_cast<std::uint32_t>(k + 1), b.slots);
    tree.finish(b.slots);
    b.indirect = tree.blocks_taken();
    return b;
}

TEST(FileZones, TheCountOverRunsIsWhatTheBuilderTakes) {
    struct Case {
        const char* name;
        std::vector<Extent> runs;
    };
    // 256 entries a block: single indirect from 7, double from 263, triple
    // from 263 + 65536.
    const Case cases[] = {
        {"direct only", {{0, 7}}},
        {"one past the direct zones", {{0, 8}}},
        {"the single tree full", {{0, 263}}},
        {"into the double tree", {{0, 264}}},
        {"holes across double-tree groups", {{0, 3}, {300, 301}, {520, 1000}, {1000, 1030}}},
        {"two runs in one group", {{270, 272}, {280, 290}}},
        {"only the last block", {{70000, 70001}}},
        {"into the triple tree", {{65790, 65810}, {200000, 200001}}},
        {"runs that end and start in one group", {{263, 400}, {400, 600}}},
    };
    volinit::TreeLimits limits;
    limits.block_size = 1024;
    limits.zones_per_block = 256;
    limits.zone_slots = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Built b = build(c.runs, 256);
        EXPECT_EQ(volinit::zones_for(c.runs, limits), b.data + b.indirect);
    }
}

TEST(FileZones, TheBuilderPlacesEachBlockWhereTheTreeSays) {
    // Data block k in zone k + 1: read back through the slots and the blocks.
    const std::vector<Extent> runs = {{0, 2}, {5, 9}, {262, 265}, {600, 601}, {65800, 65801}};
    const Built b = build(runs, 256);
    auto entry = [&](std::uint32_t zone, std::uint32_t index) {
        const auto& block = b.blocks.at(zone);
        return static_cast<std::uint32_t>(block[4 * index] | block[4 * index + 1] << 8 |
                                          block[4 * index + 2] << 16 |
                                          std::uint32_t{block[4 * index + 3]} << 24);
    };
    EXPECT_EQ(b.slots[0], 1u);
    EXPECT_EQ(b.slots[2], 0u);  // a hole
    EXPECT_EQ(b.slots[6], 7u);
    EXPECT_EQ(entry(b.slots[7], 0), 8u);      // block 7
    EXPECT_EQ(entry(b.slots[7], 1), 9u);      // block 8
    EXPECT_EQ(entry(b.slots[7], 2), 0u);      // a hole
    EXPECT_EQ(entry(b.slots[7], 255), 263u);  // block 262
    const std::uint32_t first = entry(b.slots[8], 0);
    EXPECT_EQ(entry(first, 0), 264u);                  // block 263
    EXPECT_EQ(entry(first, 2), 0u);                    // past the run
    EXPECT_EQ(entry(entry(b.slots[8], 1), 81), 601u);  // block 600: 263 + 256 + 81
    // Block 65800: the triple tree's first leaf, entry 65800 - 65799.
    EXPECT_EQ(entry(entry(entry(b.slots[9], 0), 0), 1), 65801u);
    // Every indirect block names something.
    EXPECT_EQ(b.indirect, b.blocks.size());
}

}  // namespace
