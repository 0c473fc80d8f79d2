// SPDX-License-Identifier: GPL-2.0-or-later
// Where a file's data blocks go in its inode's zone tree, the indirect blocks
// that tree needs, and which parts of a source file hold data at all. The
// walk counts with the same code the copy writes with, so the two agree.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "source_tree.h"

namespace volinit {

BlockPath block_path(std::uint64_t index, std::uint32_t zones_per_block) {
    const std::uint64_t n = zones_per_block;
    BlockPath p;
    if (index < DIRECT_ZONES) {
        p.slot = static_cast<std::uint32_t>(index);
        return p;
    }
    index -= DIRECT_ZONES;
    if (index < n) {
        p.slot = SINGLE_INDIRECT_SLOT;
        p.depth = 1;
        p.entry[0] = static_cast<std::uint32_t>(index);
        return p;
    }
    index -= n;
    if (index < n * n) {
        p.slot = DOUBLE_INDIRECT_SLOT;
        p.depth = 2;
        p.entry[0] = static_cast<std::uint32_t>(index / n);
        p.entry[1] = static_cast<std::uint32_t>(index % n);
        return p;
    }
    index -= n * n;
    p.slot = DOUBLE_INDIRECT_SLOT + 1;
    p.depth = 3;
    p.entry[0] = static_cast<std::uint32_t>(index / (n * n));
    p.entry[1] = static_cast<std::uint32_t>(index / n % n);
    p.entry[2] = static_cast<std::uint32_t>(index % n);
    return p;
}

IndirectBlocks::IndirectBlocks(std::uint32_t block_size, std::uint32_t zones_per_block, Take take,
                               Sink sink, void* context)
    : block_size_(block_size),
      per_block_(zones_per_block),
      entry_bytes_(block_size / zones_per_block),
      take_(take),
      sink_(sink),
      context_(context) {}

void IndirectBlocks::put(Level& level, std::uint32_t entry, std::uint32_t zone) {
    if (sink_ == nullptr)
        return;
    if (level.block.empty())
        level.block.assign(block_size_, 0);
    for (std::uint32_t i = 0; i < entry_bytes_; ++i)
        level.block[entry * entry_bytes_ + i] = static_cast<std::uint8_t>(zone >> (8 * i));
}

// A finished block takes its zone only now, after the data under it, so a
// file's data lies in long runs with its indirect blocks behind them.
void IndirectBlocks::close(std::uint32_t slot, std::uint32_t depth, std::uint32_t* slots) {
    Level* tree = levels_[slot - SINGLE_INDIRECT_SLOT];
    Level& level = tree[depth];
    if (level.key < 0)
        return;
    const std::uint32_t zone = take_ != nullptr ? take_(context_) : 0;
    ++taken_;
    if (sink_ != nullptr) {
        sink_(context_, zone, level.block.data());
        std::fill(level.block.begin(), level.block.end(), 0);
    }
    if (depth == 0)
        slots[slot] = zone;
    else
        put(tree[depth - 1], level.entry_in_parent, zone);
    level.key = -1;
}

void IndirectBlocks::add(std::uint64_t index, std::uint32_t zone, std::uint32_t* slots) {
    const BlockPath p = block_path(index, per_block_);
    if (p.depth == 0) {
        slots[p.slot] = zone;
        return;
    }
    Level* tree = levels_[p.slot - SINGLE_INDIRECT_SLOT];
    std::int64_t keys[3]{};
    for (std::uint32_t d = 1; d < p.depth; ++d)
        keys[d] = keys[d - 1] * per_block_ + p.entry[d - 1] + 1;
    // Deeper blocks first: a block's zone goes into its parent before the
    // parent is finished.
    for (std::uint32_t d = p.depth; d-- > 0;)
        if (tree[d].key >= 0 && tree[d].key != keys[d])
            close(p.slot, d, slots);
    for (std::uint32_t d = 0; d < p.depth; ++d) {
        tree[d].key = keys[d];
        tree[d].entry_in_parent = d > 0 ? p.entry[d - 1] : 0;
    }
    put(tree[p.depth - 1], p.entry[p.depth - 1], zone);
}

void IndirectBlocks::finish(std::uint32_t* slots) {
    for (std::uint32_t slot = SINGLE_INDIRECT_SLOT; slot <= DOUBLE_INDIRECT_SLOT + 1; ++slot)
        for (std::uint32_t d = 3; d-- > 0;)
            close(slot, d, slots);
}

bool data_ranges(int fd, std::uint64_t size, std::vector<Extent>& ranges) {
    ranges.clear();
    auto at = static_cast<off_t>(0);
    const auto end = static_cast<off_t>(size);
    while (at < end) {
        const off_t data = lseek(fd, at, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO)
                break;  // only a hole is left
            return false;
        }
        if (data >= end)
            break;
        off_t hole = lseek(fd, data, SEEK_HOLE);
        if (hole < 0)
            return false;
        if (hole > end)
            hole = end;
        ranges.push_back({static_cast<std::uint64_t>(data), static_cast<std::uint64_t>(hole)});
        at = hole;
    }
    return true;
}

std::vector<Extent> block_runs(const std::vector<Extent>& bytes, std::uint32_t block_size) {
    std::vector<Extent> blocks;
    for (const Extent& r : bytes) {
        const std::uint64_t first = r.start / block_size;
        const std::uint64_t end = (r.end + block_size - 1) / block_size;
        if (!blocks.empty() && blocks.back().end >= first) {
            if (end > blocks.back().end)
                blocks.back().end = end;
        } else if (first < end) {
            blocks.push_back({first, end});
        }
    }
    return blocks;
}

std::uint64_t zones_for(const std::vector<Extent>& blocks, const TreeLimits& limits) {
    // Counted over the runs, not block by block: a block at each level of an
    // indirect tree covers a group of data blocks, and the runs, in order,
    // meet each group once.
    const std::uint64_t n = limits.zones_per_block;
    std::uint64_t zones = 0;
    for (const Extent& r : blocks)
        zones += r.end - r.start;
    std::uint64_t base = DIRECT_ZONES, span = n;
    for (std::uint32_t depth = 1; depth <= limits.zone_slots - DIRECT_ZONES; ++depth) {
        std::uint64_t group = span;  // the data blocks under one block of a level
        for (std::uint32_t level = 0; level < depth; ++level, group /= n) {
            std::int64_t last = -1;
            for (const Extent& r : blocks) {
                const std::uint64_t low = std::max(r.start, base);
                const std::uint64_t high = std::min(r.end, base + span);
                if (low >= high)
                    continue;
                const auto first = static_cast<std::int64_t>((low - base) / group);
                const auto end = static_cast<std::int64_t>((high - 1 - base) / group);
                zones += static_cast<std::uint64_t>(end - first + 1 - (first == last ? 1 : 0));
                last = end;
            }
        }
        base += span;
        span *= n;
    }
    return zones;
}

}  // namespace volinit
