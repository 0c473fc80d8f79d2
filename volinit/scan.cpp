// SPDX-License-Identifier: GPL-2.0-or-later
// The read test of the device (-c): every zone read, the unreadable ones
// marked bad.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "volinit.h"

namespace volinit {

namespace {

std::uint8_t scan_buffer[SCAN_CHUNK_BLOCKS * BLOCK_SIZE];

// Test the device, not the page cache: pages already cached (a disk written
// just before, through a descriptor still open) would hide an unreadable
// block. Writing back and dropping them first needs no privilege, unlike
// BLKFLSBUF.
void read_from_the_device(int fd) {
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
}

// The scan reads with the kernel's readahead, as fast as any sequential
// reader. But a readahead that fails loses its whole folio, tens of good
// blocks, for one bad sector: the read then stops short at the folio, not at
// the bad block, and the folio keeps failing reads of its good pages. So
// before a block where a read stopped is marked, the device itself is asked,
// past the page cache (O_DIRECT, its 4 KiB page). When the device reads it,
// the other pages of the readahead window are asked too: one that fails shows
// the stop was that page's, and the failed folios are dropped and the same
// blocks read again, with readahead off, page by page, where a bad sector
// costs only its 4 KiB page; the scan reads that way until it is a window past
// the last failure. (O_DIRECT alone would fail every 16-block request that
// holds a bad sector, and so mark every good block before it.) When every page
// reads, nothing but this block explains the stop: the device failed it once,
// and a block that fails once is marked, not handed to a file. A read that
// ends inside a block is the device's own answer: the cache fails whole pages.
constexpr std::uint32_t EXACT_WINDOW_BLOCKS = 4096;   // 4 MiB
constexpr std::uint32_t LARGEST_FOLIO_BLOCKS = 2048;  // 2 MiB
constexpr std::size_t PAGE = 4096;
constexpr std::uint64_t DEFAULT_READAHEAD_BYTES = 128 * 1024;

struct ScanReads {
    int fd;
    int direct_fd = -1;  // -1: the device cannot be asked past the cache
    bool exact = false;
    std::uint32_t exact_until = 0;
    std::uint32_t reread_at = UINT32_MAX;

    // The bytes of a readahead window, as the block layer sizes it.
    std::uint64_t readahead_bytes() const {
        long sectors = 0;
        if (ioctl(fd, BLKRAGET, &sectors) == 0 && sectors > 0)
            return static_cast<std::uint64_t>(sectors) * 512;
        return DEFAULT_READAHEAD_BYTES;
    }

    // -1: the device failed the page; otherwise the bytes it gave.
    ssize_t direct_page(off_t start) const {
        alignas(PAGE) static std::uint8_t page[PAGE];
        ssize_t got;
        do
            got = pread(direct_fd, page, PAGE, start);
        while (got < 0 && errno == EINTR);
        return got;
    }

    static off_t page_of(std::uint32_t block) {
        const off_t byte = static_cast<off_t>(block) * BLOCK_SIZE;
        return byte / static_cast<off_t>(PAGE) * static_cast<off_t>(PAGE);
    }

    bool device_reads(std::uint32_t block) const {
        if (direct_fd < 0)
            return false;
        const off_t byte = static_cast<off_t>(block) * BLOCK_SIZE;
        const off_t start = page_of(block);
        return direct_page(start) >= byte - start + static_cast<off_t>(BLOCK_SIZE);
    }

    // Whether another page of the window from this block on fails the device.
    bool window_holds_a_failing_page(std::uint32_t block) const {
        const off_t first = page_of(block) + static_cast<off_t>(PAGE);
        const off_t end = page_of(block) + static_cast<off_t>(readahead_bytes());
        for (off_t at = first; at < end; at += static_cast<off_t>(PAGE)) {
            const ssize_t got = direct_page(at);
            if (got < 0)
                return true;
            if (got == 0)
                break;  // the end of the device
        }
        return false;
    }

    // Whether the blocks from `block` on are to be read again: once per place.
    bool read_again_from(std::uint32_t block) {
        if (block == reread_at || !device_reads(block) || !window_holds_a_failing_page(block))
            return false;
        reread_at = block;
        const std::uint32_t from = block / LARGEST_FOLIO_BLOCKS * LARGEST_FOLIO_BLOCKS;
        posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
        posix_fadvise(fd, static_cast<off_t>(from) * BLOCK_SIZE,
                      static_cast<off_t>(block - from + EXACT_WINDOW_BLOCKS) * BLOCK_SIZE,
                      POSIX_FADV_DONTNEED);
        exact = true;
        exact_until = block + EXACT_WINDOW_BLOCKS;
        return true;
    }

    void marked(std::uint32_t block) {
        if (exact)
            exact_until = block + EXACT_WINDOW_BLOCKS;
    }

    void readahead_again_past(std::uint32_t position) {
        if (exact && position >= exact_until) {
            posix_fadvise(fd, 0, 0, POSIX_FADV_NORMAL);
            exact = false;
        }
    }
};

}  // namespace

std::uint32_t do_check(const Settings& s, const Target& t, std::uint8_t* buffer,
                       std::uint32_t count, std::uint32_t first_block, bool* whole_blocks) {
    const off_t position = static_cast<off_t>(first_block) * BLOCK_SIZE;
    if (lseek(t.fd, position, SEEK_SET) != position)
        fatal(s, _("seek failed during testing of blocks"));
    const std::size_t wanted = static_cast<std::size_t>(count) * BLOCK_SIZE;
    ssize_t got;
    do
        got = read(t.fd, buffer, wanted);
    while (got < 0 && errno == EINTR);
    std::size_t bytes = got < 0 ? 0 : static_cast<std::size_t>(got);
    if (bytes > wanted)
        bytes = wanted;
    if (whole_blocks != nullptr)
        *whole_blocks = bytes % BLOCK_SIZE == 0;
    if (bytes % BLOCK_SIZE != 0) {
        std::fputs(_("Weird values in do_check: probably bugs\n"), stdout);
        flush_standard_output();
    }
    return static_cast<std::uint32_t>(bytes / BLOCK_SIZE);
}

void check_blocks(const Settings& s, const Target& target, Tables& t) {
    const std::uint32_t zones = t.zones;
    read_from_the_device(target.fd);
    // The reports are written beside stdio; nothing may wait in its buffer.
    flush_standard_output();
    sigset_t scan_thread_mask;
    start_progress_reports(zones, &scan_thread_mask);

    ScanReads reads{target.fd};
    if (s.device_name != nullptr)
        reads.direct_fd = open(s.device_name, O_RDONLY | O_DIRECT | O_CLOEXEC);
    std::uint32_t position = 0;
    while (position < zones) {
        reads.readahead_again_past(position);
        // do_check, which can read from any block, seeks again: two seeks
        // per chunk, each with its own message.
        const off_t offset = static_cast<off_t>(position) * BLOCK_SIZE;
        if (lseek(target.fd, offset, SEEK_SET) != offset)
            fatal(s, _("seek failed in check_blocks"));
        const std::uint32_t chunk =
            zones - position < SCAN_CHUNK_BLOCKS ? zones - position : SCAN_CHUNK_BLOCKS;
        bool whole_blocks = true;
        const std::uint32_t got = do_check(s, target, scan_buffer, chunk, position, &whole_blocks);
        position += got;
        scan_position.store(position);
        if (got == chunk)
            continue;
        if (whole_blocks && reads.read_again_from(position))
            continue;
        mark_bad_zone(s, t, position);
        reads.marked(position);
        scan_position.store(++position);
    }
    if (reads.direct_fd >= 0)
        close(reads.direct_fd);
    stop_progress_reports(scan_thread_mask);
    posix_fadvise(target.fd, 0, 0, POSIX_FADV_NORMAL);
    finish_bad_zones(s, t);
}

}  // namespace volinit
