// SPDX-License-Identifier: GPL-2.0-or-later
// The layout: how many inodes, how large the bitmaps and the inode table are,
// where the data zones begin; then the in-memory tables and the summary.
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

namespace {

constexpr std::uint32_t LARGEST_FIRST_DATA_ZONE = 65535;  // its field is 16 bits

LayoutFigures figures_for(std::uint32_t blocks, std::uint32_t ninodes, const Layout& layout) {
    LayoutFigures f;
    const std::uint32_t bits = layout.block_size * 8;
    f.ninodes = ninodes;
    f.imap_blocks = static_cast<std::uint32_t>((std::uint64_t{ninodes} + bits) / bits);
    const std::uint32_t per_block = layout.inodes_per_block;
    f.inode_blocks = (f.ninodes + per_block - 1) / per_block;
    // Each map block covers block_size * 8 zones and is itself one of the
    // blocks counted.
    f.zmap_blocks = (blocks - (1 + f.imap_blocks + f.inode_blocks) + bits) / (bits + 1);
    f.firstdatazone = 2 + f.imap_blocks + f.zmap_blocks + f.inode_blocks;
    return f;
}

// Whether the areas leave the first data zone in its field and a data zone
// for the root.
bool fits(const LayoutFigures& f, std::uint32_t blocks) {
    return f.firstdatazone <= LARGEST_FIRST_DATA_ZONE && f.firstdatazone < blocks;
}

}  // namespace

std::uint32_t most_inodes_that_fit(std::int32_t block_count, const Layout& layout) {
    const auto blocks = static_cast<std::uint32_t>(block_count);
    const std::uint32_t per_block = layout.inodes_per_block;
    // The first data zone grows with the table, a block at a time.
    std::uint32_t low = 0, high = LARGEST_FIRST_DATA_ZONE;
    while (low < high) {
        const std::uint32_t mid = high - (high - low) / 2;
        if (fits(figures_for(blocks, mid * per_block, layout), blocks))
            low = mid;
        else
            high = mid - 1;
    }
    const std::uint64_t most = std::uint64_t{low} * per_block;
    return most > layout.largest_inode_count ? layout.largest_inode_count
                                             : static_cast<std::uint32_t>(most);
}

LayoutFigures compute_layout(std::int32_t block_count, const Layout& layout,
                             std::int32_t requested_inodes) {
    auto blocks = static_cast<std::uint32_t>(block_count);
    std::int32_t inodes = requested_inodes != 0 ? requested_inodes : block_count / 3;
    LayoutFigures f = figures_for(blocks, rounded_inode_count(inodes, layout), layout);
    if (requested_inodes == 0 && layout.default_inodes_made_to_fit && !fits(f, blocks)) {
        // At least one table block, for the root, even where none fits: such a
        // count is then refused as too large.
        const std::uint32_t most = most_inodes_that_fit(block_count, layout);
        f = figures_for(blocks, most != 0 ? most : layout.inodes_per_block, layout);
    }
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
    if (s.layout->default_inodes_made_to_fit) {
        // The count is judged by what fits with the inodes made to fit; an
        // inode count asked for is judged apart, against the count.
        c.largest = largest_block_count(*s.layout, 0);
        if (c.blocks > c.largest) {
            c.verdict = BlockCount::TOO_MANY;
        } else if (s.requested_inodes != 0 &&
                   !fits(compute_layout(c.blocks, *s.layout, s.requested_inodes),
                         static_cast<std::uint32_t>(c.blocks))) {
            c.verdict = BlockCount::TOO_MANY_INODES;
            c.most_inodes = most_inodes_that_fit(c.blocks, *s.layout);
        }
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

void report_unused_blocks(const Settings& s, std::uint64_t asked) {
    const std::uint64_t bytes = asked * s.block_size();
    std::string all;  // the options of every layout that spans the target
    const Layout* most = nullptr;
    std::uint64_t most_bytes = 0;
    char named = '\0';
    for (const Layout* l : layouts()) {
        if (l == s.layout || l->option == '\0')
            continue;
        const std::uint64_t largest =
            static_cast<std::uint64_t>(largest_block_count(*l, 0)) * l->block_size;
        std::string option = std::string("-") + l->option;
        if (l->block_size_chosen && l->block_size != LAYOUT_V3_1024.block_size)
            option += " -B " + std::to_string(l->block_size);
        // Of the rows one option asks for, the first that spans the target:
        // the smallest block size that does.
        if (bytes / l->block_size * l->block_size <= largest && l->option != named) {
            all += (all.empty() ? "" : ", ") + option;
            named = l->option;
        }
        if (largest > most_bytes) {
            most_bytes = largest;
            most = l;
        }
    }
    std::string options = all;
    if (all.empty() && most != nullptr) {
        options = std::string("-") + most->option;
        if (most->block_size_chosen)
            options += " -B " + std::to_string(most->block_size);
    }
    // After the summary on standard output, where both streams go to one place.
    std::fflush(stdout);
    std::fprintf(stderr, "%s: ", s.program_name);
    if (!all.empty())
        std::fprintf(stderr,
                     _("the filesystem has %ld of the %llu blocks of %s, the most version 1 "
                       "holds; options that use them all: %s"),
                     static_cast<long>(s.block_count), static_cast<unsigned long long>(asked),
                     s.device_name, options.c_str());
    else
        std::fprintf(stderr,
                     _("the filesystem has %ld of the %llu blocks of %s, the most version 1 "
                       "holds; options that use the most of them: %s"),
                     static_cast<long>(s.block_count), static_cast<unsigned long long>(asked),
                     s.device_name, options.c_str());
    std::fputc('\n', stderr);
}

void plan_layout(const Settings& s, Tables& t) {
    t.zones = static_cast<std::uint32_t>(s.block_count);
    const LayoutFigures f = compute_layout(s.block_count, *s.layout, s.requested_inodes);
    t.figures = f;

    const std::size_t block = s.block_size();
    std::size_t imap_bytes = std::size_t{f.imap_blocks} * block;
    std::size_t zmap_bytes = std::size_t{f.zmap_blocks} * block;
    t.inode_map = allocate_table(imap_bytes);
    t.zone_map = allocate_table(zmap_bytes);
    if (t.inode_map == nullptr || t.zone_map == nullptr)
        fatal(s, "%s", _("unable to allocate buffers for maps"));
    std::memset(t.inode_map.get(), 0xFF, imap_bytes);
    std::memset(t.zone_map.get(), 0xFF, zmap_bytes);
    if (f.firstdatazone < t.zones)
        clear_bit_range(t.zone_map.get(), 1, std::uint64_t{t.zones} - f.firstdatazone + 1);
    clear_bit_range(t.inode_map.get(), 1, std::uint64_t{f.ninodes} + 1);

    std::size_t table_bytes = std::size_t{f.inode_blocks} * block;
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
    std::printf(_("Zonesize=%d\n"), static_cast<int>(block));  // a zone is one block
    std::printf(_("Maxsize=%ld\n\n"), static_cast<long>(s.layout->max_size));
}

}  // namespace volinit
