// SPDX-License-Identifier: GPL-2.0-or-later
// The two early ends and the bit operations on the maps.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "volinit.h"

namespace volinit {

// Ends a run with a message and exit status, and changes or reads single bits and ranges in the
// inode and zone maps. The setters and clearers go through change_bit_range, which takes half-open
// ranges and counts bits from the lowest bit of byte 0. An inode's number is its bit, while zones
// are shifted by zone_bit. The maps' sizes are not known here, so callers must pass numbers that
// lie inside them.
void fatal(const Volinit& v, const char* format, ...) {
    // A failing run must not leave an image file grown to a size nobody asked for.
    if (v.restore_size >= 0 && v.device_fd >= 0)
        (void)!ftruncate(v.device_fd, static_cast<off_t>(v.restore_size));
    report_output_error(v);
    std::fprintf(stderr, "%s: ", v.program_name);
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    std::exit(EXIT_FATAL);
}

// Unlike fatal, this leaves the target's size alone.
void print_usage(const Volinit& v) {
    std::fprintf(stderr, "%s (%s)\n", v.program_name, VERSION);
    std::fprintf(stderr, _("Usage: %s [-c | -l filename] [-nXX] [-iXX] /dev/name [blocks]\n"),
                 v.program_name);
    std::exit(EXIT_USAGE);
}

namespace {

// Bits 5 to 30 go as 5, 6 and 7 singly, bytes 1 and 2 by memset, then 24 to 29 singly. An empty
// range changes nothing, but first must not exceed end, as the unsigned difference would wrap.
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

// The first data zone gets bit 1: with s_firstdatazone 97, zone 100 is bit 4. A zone below the
// first has no bit of its own.
std::uint64_t zone_bit(const Volinit& v, std::uint32_t zone) {
    return std::uint64_t{zone} - v.super.s_firstdatazone.get() + 1;
}

}  // namespace

void set_bit_range(std::uint8_t* map, std::uint64_t first, std::uint64_t end) {
    change_bit_range(map, first, end, true);
}

void clear_bit_range(std::uint8_t* map, std::uint64_t first, std::uint64_t end) {
    change_bit_range(map, first, end, false);
}

void set_inode_bit(Volinit& v, std::uint32_t inode) {
    // Widened before adding, so the largest inode number cannot wrap the end to 0.
    set_bit_range(v.inode_map, inode, std::uint64_t{inode} + 1);
}

void clear_inode_bit(Volinit& v, std::uint32_t inode) {
    clear_bit_range(v.inode_map, inode, std::uint64_t{inode} + 1);
}

void set_zone_bit(Volinit& v, std::uint32_t zone) {
    std::uint64_t bit = zone_bit(v, zone);
    set_bit_range(v.zone_map, bit, bit + 1);
}

void clear_zone_bit(Volinit& v, std::uint32_t zone) {
    std::uint64_t bit = zone_bit(v, zone);
    clear_bit_range(v.zone_map, bit, bit + 1);
}

bool zone_bit_set(const Volinit& v, std::uint32_t zone) {
    std::uint64_t bit = zone_bit(v, zone);
    return (v.zone_map[bit / 8] >> (bit % 8)) & 1u;
}

}  // namespace volinit
