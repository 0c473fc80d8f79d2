// SPDX-License-Identifier: GPL-2.0-or-later
// The layout: how many inodes, how large the bitmaps and the inode table are,
// where the data zones begin; then the in-memory tables and the summary.
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "volinit.h"

namespace volinit {

namespace {

// The tables are filled here and written whole. Large ones (the zone map of a
// big version 2 filesystem is 60 MiB) go on huge pages where the system allows,
// because faulting in 4 KiB pages one by one costs more than writing them.
// One byte at least, so an empty map is a buffer and not a failure.
std::uint8_t* allocate_table(std::size_t bytes) {
    constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
    if (bytes < HUGE_PAGE)
        return static_cast<std::uint8_t*>(std::malloc(bytes + 1));
    std::size_t rounded = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    void* p = std::aligned_alloc(HUGE_PAGE, rounded);
    if (p != nullptr)
        (void)madvise(p, rounded, MADV_HUGEPAGE);
    return static_cast<std::uint8_t*>(p);
}

}  // namespace

LayoutFigures compute_layout(std::int32_t block_count, bool version2,
                             std::int32_t requested_inodes) {
    LayoutFigures f;
    auto blocks = static_cast<std::uint32_t>(block_count);
    std::int32_t inodes = requested_inodes != 0 ? requested_inodes : block_count / 3;
    f.ninodes = rounded_inode_count(inodes, version2);
    f.imap_blocks = (f.ninodes + BITS_PER_BLOCK) / BITS_PER_BLOCK;
    std::uint32_t per_block = version2 ? LayoutV2::INODES_PER_BLOCK : LayoutV1::INODES_PER_BLOCK;
    f.inode_blocks = (f.ninodes + per_block - 1) / per_block;
    // Each map block covers 8192 zones and is itself one of the blocks counted.
    f.zmap_blocks =
        (blocks - (1 + f.imap_blocks + f.inode_blocks) + BITS_PER_BLOCK) / (BITS_PER_BLOCK + 1);
    f.firstdatazone = 2 + f.imap_blocks + f.zmap_blocks + f.inode_blocks;
    return f;
}

std::int32_t largest_block_count(bool version2, std::int32_t requested_inodes) {
    if (!version2)
        return 65535;
    // The first data zone grows with the count, and it is the larger of the
    // two 16-bit fields that bound the layout.
    std::int64_t low = 10, high = INT32_MAX;
    if (compute_layout(INT32_MAX, true, requested_inodes).firstdatazone <= 65535)
        return INT32_MAX;
    while (low < high - 1) {
        std::int64_t mid = low + (high - low) / 2;
        if (compute_layout(static_cast<std::int32_t>(mid), true, requested_inodes).firstdatazone <=
            65535)
            low = mid;
        else
            high = mid;
    }
    return static_cast<std::int32_t>(low);
}

void plan_layout(Volinit& v) {
    std::memset(&v.super, 0, sizeof v.super);
    std::memset(v.boot_block, 0, sizeof v.boot_block);
    SuperBlock& s = v.super;
    s.s_log_zone_size.set(0);
    s.s_magic.set(v.magic);
    s.s_max_size.set(v.version2 ? MAX_SIZE_V2 : MAX_SIZE_V1);
    if (v.version2)
        s.s_zones.set(static_cast<std::uint32_t>(v.block_count));
    else
        s.s_nzones.set(static_cast<std::uint32_t>(v.block_count));

    LayoutFigures f = compute_layout(v.block_count, v.version2, v.requested_inodes);
    s.s_ninodes.set(f.ninodes);
    s.s_imap_blocks.set(f.imap_blocks);
    s.s_zmap_blocks.set(f.zmap_blocks);
    s.s_firstdatazone.set(f.firstdatazone);
    v.inode_blocks = f.inode_blocks;

    std::size_t imap_bytes = std::size_t{f.imap_blocks} * BLOCK_SIZE;
    std::size_t zmap_bytes = std::size_t{f.zmap_blocks} * BLOCK_SIZE;
    v.inode_map = allocate_table(imap_bytes);
    v.zone_map = allocate_table(zmap_bytes);
    if (v.inode_map == nullptr || v.zone_map == nullptr)
        fatal(v, "%s", _("unable to allocate buffers for maps"));
    std::memset(v.inode_map, 0xFF, imap_bytes);
    std::memset(v.zone_map, 0xFF, zmap_bytes);
    std::uint32_t zones = v.zone_count();
    std::uint32_t first = s.s_firstdatazone.get();
    if (first < zones)
        clear_bit_range(v.zone_map, 1, std::uint64_t{zones} - first + 1);
    clear_bit_range(v.inode_map, 1, std::uint64_t{f.ninodes} + 1);

    std::size_t table_bytes = std::size_t{v.inode_blocks} * BLOCK_SIZE;
    v.inode_table = allocate_table(table_bytes);
    if (v.inode_table == nullptr)
        fatal(v, "%s", _("unable to allocate buffer for inodes"));
    std::memset(v.inode_table, 0, table_bytes);

    std::printf(_("%ld inodes\n"), static_cast<long>(s.s_ninodes.get()));
    std::printf(_("%ld blocks\n"), static_cast<long>(zones));
    std::printf(_("Firstdatazone=%ld (%ld)\n"), static_cast<long>(s.s_firstdatazone.get()),
                static_cast<long>(2 + s.s_imap_blocks.get() + s.s_zmap_blocks.get() +
                                  std::int64_t{v.inode_blocks}));
    std::printf(_("Zonesize=%d\n"), 1024 << s.s_log_zone_size.get());
    std::printf(_("Maxsize=%ld\n\n"), static_cast<long>(s.s_max_size.get()));
}

}  // namespace volinit
