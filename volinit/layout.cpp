// SPDX-License-Identifier: GPL-2.0-or-later
// The layout: how many inodes, how large the bitmaps and the inode table are,
// where the data zones begin; then the in-memory tables and the summary.
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "volinit.h"

namespace volinit {

// The tables are filled here and written whole. Large ones (the zone map of a
// big version 2 filesystem is 60 MiB) go on huge pages where the system allows,
// because faulting in 4 KiB pages one by one costs more than writing them.
TableBuffer allocate_table(std::size_t bytes) {
    constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
    if (bytes < HUGE_PAGE)
        return TableBuffer(static_cast<std::uint8_t*>(std::malloc(bytes + 1)));
    std::size_t rounded = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    void* p = std::aligned_alloc(HUGE_PAGE, rounded);
    if (p != nullptr)
        (void)madvise(p, rounded, MADV_HUGEPAGE);
    return TableBuffer(static_cast<std::uint8_t*>(p));
}

LayoutFigures compute_layout(std::int32_t block_count, const Layout& layout,
                             std::int32_t requested_inodes) {
    LayoutFigures f;
    auto blocks = static_cast<std::uint32_t>(block_count);
    std::int32_t inodes = requested_inodes != 0 ? requested_inodes : block_count / 3;
    f.ninodes = rounded_inode_count(inodes, layout);
    f.imap_blocks = (f.ninodes + BITS_PER_BLOCK) / BITS_PER_BLOCK;
    const std::uint32_t per_block = layout.inodes_per_block;
    f.inode_blocks = (f.ninodes + per_block - 1) / per_block;
    // Each map block covers 8192 zones and is itself one of the blocks counted.
    f.zmap_blocks =
        (blocks - (1 + f.imap_blocks + f.inode_blocks) + BITS_PER_BLOCK) / (BITS_PER_BLOCK + 1);
    f.firstdatazone = 2 + f.imap_blocks + f.zmap_blocks + f.inode_blocks;
    return f;
}

std::int32_t largest_block_count(const Layout& layout, std::int32_t requested_inodes) {
    // The first data zone grows with the count, and it is the larger of the
    // two 16-bit fields that bound the layout.
    const std::int32_t most = layout.largest_zone_count;
    if (compute_layout(most, layout, requested_inodes).firstdatazone <= 65535)
        return most;
    std::int64_t low = 10, high = most;
    while (low < high - 1) {
        std::int64_t mid = low + (high - low) / 2;
        if (compute_layout(static_cast<std::int32_t>(mid), layout, requested_inodes)
                .firstdatazone <= 65535)
            low = mid;
        else
            high = mid;
    }
    return static_cast<std::int32_t>(low);
}

BlockCount settle_block_count(const Settings& s, std::uint64_t measured_blocks) {
    BlockCount c{BlockCount::BUILD, s.block_count, 0};
    if (c.blocks == 0)
        c.blocks =
            measured_blocks > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(measured_blocks);
    if (c.blocks < 10) {
        c.verdict = BlockCount::TOO_FEW;
        return c;
    }
    c.largest = largest_block_count(*s.layout, s.requested_inodes);
    if (c.blocks > c.largest) {
        if (s.layout->cuts_larger_counts)
            c.blocks = c.largest;
        else
            c.verdict = BlockCount::TOO_MANY;
    }
    return c;
}

void plan_layout(const Settings& s, Tables& t) {
    t.zones = static_cast<std::uint32_t>(s.block_count);
    const LayoutFigures f = compute_layout(s.block_count, *s.layout, s.requested_inodes);
    t.figures = f;

    std::size_t imap_bytes = std::size_t{f.imap_blocks} * BLOCK_SIZE;
    std::size_t zmap_bytes = std::size_t{f.zmap_blocks} * BLOCK_SIZE;
    t.inode_map = allocate_table(imap_bytes);
    t.zone_map = allocate_table(zmap_bytes);
    if (t.inode_map == nullptr || t.zone_map == nullptr)
        fatal(s, "%s", _("unable to allocate buffers for maps"));
    std::memset(t.inode_map.get(), 0xFF, imap_bytes);
    std::memset(t.zone_map.get(), 0xFF, zmap_bytes);
    if (f.firstdatazone < t.zones)
        clear_bit_range(t.zone_map.get(), 1, std::uint64_t{t.zones} - f.firstdatazone + 1);
    clear_bit_range(t.inode_map.get(), 1, std::uint64_t{f.ninodes} + 1);

    std::size_t table_bytes = std::size_t{f.inode_blocks} * BLOCK_SIZE;
    t.inode_table = allocate_table(table_bytes);
    if (t.inode_table == nullptr)
        fatal(s, "%s", _("unable to allocate buffer for inodes"));
    std::memset(t.inode_table.get(), 0, table_bytes);

    std::printf(_("%ld inodes\n"), static_cast<long>(f.ninodes));
    std::printf(_("%ld blocks\n"), static_cast<long>(t.zones));
    // Every count accepted keeps the first data zone within its 16-bit field,
    // so the two figures can no longer differ.
    std::printf(
        _("Firstdatazone=%ld (%ld)\n"), static_cast<long>(f.firstdatazone),
        static_cast<long>(2 + f.imap_blocks + f.zmap_blocks + std::int64_t{f.inode_blocks}));
    std::printf(_("Zonesize=%d\n"), static_cast<int>(BLOCK_SIZE));  // a zone is one block
    std::printf(_("Maxsize=%ld\n\n"), static_cast<long>(s.layout->max_size));
}

}  // namespace volinit
