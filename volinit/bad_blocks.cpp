// SPDX-License-Identifier: GPL-2.0-or-later
// Finding the unusable blocks before anything is placed: the read test of the
// device (-c) and the list of bad block numbers (-l).
#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "volinit.h"

namespace volinit {

std::atomic<std::uint32_t> scan_position{0};

namespace {

std::uint8_t scan_buffer[SCAN_CHUNK_BLOCKS * BLOCK_SIZE];

// The zone count, for the progress handler, which cannot reach the state.
std::atomic<std::uint32_t> scan_end{0};

// Formats "%u ..." without stdio, which a signal handler must not use.
std::size_t format_progress(std::uint32_t position, char (&text)[16]) {
    char digits[10];
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + position % 10);
        position /= 10;
    } while (position != 0);
    std::size_t length = 0;
    while (n > 0)
        text[length++] = digits[--n];
    for (char c : {' ', '.', '.', '.'})
        text[length++] = c;
    return length;
}

void report_progress(int) {
    int saved_errno = errno;
    std::uint32_t position = scan_position.load();
    if (position >= scan_end.load()) {
        errno = saved_errno;
        return;
    }
    alarm(PROGRESS_INTERVAL);
    if (position != 0) {
        char text[16];
        std::size_t length = format_progress(position, text);
        // One write: the report cannot be split by the scan's own output.
        if (write(STDOUT_FILENO, text, length) < 0)
            note_output_error(errno);
    }
    errno = saved_errno;
}

void* take_progress_signals(void*) {
    for (;;)
        pause();
}

// A read of a failing disk can sleep uninterruptibly for minutes, and a signal
// for the sleeping thread waits until the read returns. So the reports are
// taken by a thread that only waits for SIGALRM, while the scanning thread
// holds the signal off; the handler is the same either way. Without that
// thread the reports come between reads.
bool progress_thread_running = false;

void start_progress_reports(sigset_t* scan_thread_mask) {
    struct sigaction action {};
    action.sa_handler = report_progress;
    sigemptyset(&action.sa_mask);
    // A tick must never turn a good read into a short one.
    action.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &action, nullptr);

    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    if (!progress_thread_running) {
        sigset_t all_but_alarm, before;
        sigfillset(&all_but_alarm);
        sigdelset(&all_but_alarm, SIGALRM);
        pthread_sigmask(SIG_SETMASK, &all_but_alarm, &before);
        pthread_t thread;
        progress_thread_running =
            pthread_create(&thread, nullptr, take_progress_signals, nullptr) == 0;
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        if (progress_thread_running)
            pthread_detach(thread);
    }
    pthread_sigmask(progress_thread_running ? SIG_BLOCK : SIG_UNBLOCK, &alarm_only,
                    scan_thread_mask);
    alarm(PROGRESS_INTERVAL);
}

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

void print_bad_block_count(const Volinit& v) {
    if (v.bad_block_count == 1)
        std::fputs(_("one bad block\n"), stdout);
    else if (v.bad_block_count > 1)
        std::printf(_("%d bad blocks\n"), v.bad_block_count);
}

// Ends the run before anything is written when the bad-block inode could not
// hold every bad zone, rather than after its indirect blocks have been put on
// the device.
void refuse_more_bad_blocks_than_the_inode_holds(const Volinit& v) {
    if (static_cast<std::uint64_t>(v.bad_block_count) > bad_block_capacity(v))
        fatal(v, _("too many bad blocks"));
}

}  // namespace

std::uint32_t do_check(Volinit& v, std::uint8_t* buffer, std::uint32_t count,
                       std::uint32_t first_block, bool* whole_blocks) {
    const off_t position = static_cast<off_t>(first_block) * BLOCK_SIZE;
    if (lseek(v.device_fd, position, SEEK_SET) != position)
        fatal(v, _("seek failed during testing of blocks"));
    const std::size_t wanted = static_cast<std::size_t>(count) * BLOCK_SIZE;
    ssize_t got;
    do
        got = read(v.device_fd, buffer, wanted);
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

void check_blocks(Volinit& v) {
    const std::uint32_t zones = v.zone_count();
    const std::uint32_t first_data_zone = v.super.s_firstdatazone.get();
    read_from_the_device(v.device_fd);
    // The reports are written beside stdio; nothing may wait in its buffer.
    flush_standard_output();
    scan_end.store(zones);
    scan_position.store(0);
    sigset_t scan_thread_mask;
    start_progress_reports(&scan_thread_mask);

    ScanReads reads{v.device_fd};
    if (v.device_name != nullptr)
        reads.direct_fd = open(v.device_name, O_RDONLY | O_DIRECT | O_CLOEXEC);
    std::uint32_t position = 0;
    while (position < zones) {
        reads.readahead_again_past(position);
        const off_t offset = static_cast<off_t>(position) * BLOCK_SIZE;
        if (lseek(v.device_fd, offset, SEEK_SET) != offset)
            fatal(v, _("seek failed in check_blocks"));
        const std::uint32_t chunk =
            zones - position < SCAN_CHUNK_BLOCKS ? zones - position : SCAN_CHUNK_BLOCKS;
        bool whole_blocks = true;
        const std::uint32_t got = do_check(v, scan_buffer, chunk, position, &whole_blocks);
        position += got;
        scan_position.store(position);
        if (got == chunk)
            continue;
        if (whole_blocks && reads.read_again_from(position))
            continue;
        if (position < first_data_zone)
            fatal(v, _("bad blocks before data-area: cannot make fs"));
        set_zone_bit(v, position);
        ++v.bad_block_count;
        reads.marked(position);
        scan_position.store(++position);
    }
    if (reads.direct_fd >= 0)
        close(reads.direct_fd);
    // The alarm stays: a tick after the end finds the scan done and stops.
    pthread_sigmask(SIG_SETMASK, &scan_thread_mask, nullptr);
    posix_fadvise(v.device_fd, 0, 0, POSIX_FADV_NORMAL);
    print_bad_block_count(v);
    refuse_more_bad_blocks_than_the_inode_holds(v);
}

BadListStatus scan_bad_block_list(BadListScanner& s, std::span<const std::uint8_t> text,
                                  BadListSink sink, void* context) {
    for (std::uint8_t c : text) {
        if (s.status != BadListStatus::ok)
            break;
        const bool space =
            c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
        if (space) {
            if (s.in_number) {
                if (!s.has_digits) {
                    s.status = BadListStatus::junk;
                    break;
                }
                const std::int64_t value = s.negative ? -s.magnitude : s.magnitude;
                sink(context, static_cast<std::int32_t>(value));
                s.in_number = false;
            }
            if (c == '\n')
                ++s.line;
            continue;
        }
        if (!s.in_number) {
            s.in_number = true;
            s.negative = c == '-';
            s.has_digits = false;
            s.magnitude = 0;
            if (c == '-' || c == '+')
                continue;
        }
        if (c < '0' || c > '9') {
            s.status = BadListStatus::junk;
            break;
        }
        s.has_digits = true;
        s.magnitude = s.magnitude * 10 + (c - '0');
        // The reader takes signed 32-bit numbers; larger ones are not wrapped.
        if (s.magnitude > (s.negative ? INT64_C(2147483648) : INT64_C(2147483647)))
            s.status = BadListStatus::out_of_range;
    }
    return s.status;
}

BadListStatus finish_bad_block_list(BadListScanner& s, BadListSink sink, void* context) {
    static constexpr std::uint8_t end_of_text[] = {'\n'};
    BadListStatus status = scan_bad_block_list(s, end_of_text, sink, context);
    if (status == BadListStatus::ok)
        --s.line;  // the newline was ours, not the file's
    return status;
}

BadListStatus parse_bad_block_list(std::span<const std::uint8_t> text, BadListSink sink,
                                   void* context, std::uint64_t* error_line) {
    BadListScanner s;
    BadListStatus status = scan_bad_block_list(s, text, sink, context);
    if (status == BadListStatus::ok)
        status = finish_bad_block_list(s, sink, context);
    if (error_line != nullptr)
        *error_line = s.line;
    return status;
}

namespace {

void take_listed_block(void* context, std::int32_t number) {
    Volinit& v = *static_cast<Volinit*>(context);
    if (number < static_cast<std::int32_t>(v.super.s_firstdatazone.get()))
        fatal(v, _("bad blocks before data-area: cannot make fs"));
    const auto zone = static_cast<std::uint32_t>(number);
    // Beyond the filesystem: nothing of it can land there.
    if (zone >= v.zone_count())
        return;
    // Counted once, so the count and the bad-block file's size match its zones.
    if (zone_bit_set(v, zone))
        return;
    set_zone_bit(v, zone);
    ++v.bad_block_count;
}

}  // namespace

void read_bad_block_list(Volinit& v, const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fatal(v, _("can't open file of bad blocks"));
    BadListScanner scanner;
    std::uint8_t buffer[4096];
    BadListStatus status = BadListStatus::ok;
    while (status == BadListStatus::ok) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            fatal(v, _("unable to read file of bad blocks: %s"), std::strerror(errno));
        if (got == 0) {
            status = finish_bad_block_list(scanner, take_listed_block, &v);
            break;
        }
        status = scan_bad_block_list(
            scanner, std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(got)),
            take_listed_block, &v);
    }
    close(fd);
    const auto line = static_cast<unsigned long long>(scanner.line);
    if (status == BadListStatus::junk)
        fatal(v, _("file of bad blocks, line %llu: not a block number"), line);
    if (status == BadListStatus::out_of_range)
        fatal(v, _("file of bad blocks, line %llu: block number out of range"), line);
    print_bad_block_count(v);
    refuse_more_bad_blocks_than_the_inode_holds(v);
}

}  // namespace volinit
