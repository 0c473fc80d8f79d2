// SPDX-License-Identifier: GPL-2.0-or-later
// The list of bad block numbers (-l): its text read in pieces, each number
// marked bad.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "volinit.h"

namespace volinit {

// Turns whitespace-separated decimal text into signed 32-bit numbers and hands each to the sink
// once the whitespace after it arrives. The half-read number, the line count and the status live
// in the scanner, so a number may be split between two buffers. A status other than ok sticks:
// later calls consume nothing, and the line count stays at the line of the error. After the last
// piece, finish_bad_block_list must run to deliver a number that ends the text.
// read_bad_block_list drives this from a file and marks zones as the numbers come.
BadListStatus scan_bad_block_list(BadListScanner& s, std::span<const std::uint8_t> text,
                                  BadListSink sink, void* context) {
    for (std::uint8_t c : text) {
        if (s.status != BadListStatus::ok)
            break;
        const bool space =
            c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
        if (space) {
            if (s.in_number) {
                // A lone "+" or "-" followed by whitespace is no number.
                if (!s.has_digits) {
                    s.status = BadListStatus::junk;
                    break;
                }
                const std::int64_t value = s.negative ? -s.magnitude : s.magnitude;
                sink(context, static_cast<std::int32_t>(value));
                s.in_number = false;
            }
            // Counted after the number before it is dealt with, so an error there names its own
            // line.
            if (c == '\n')
                ++s.line;
            continue;
        }
        if (!s.in_number) {
            s.in_number = true;
            s.negative = c == '-';
            s.has_digits = false;
            s.magnitude = 0;
            // A sign is taken only as the first character; in "1-2" the "-" is junk.
            if (c == '-' || c == '+')
                continue;
        }
        if (c < '0' || c > '9') {
            s.status = BadListStatus::junk;
            break;
        }
        s.has_digits = true;
        // Checked after each digit, so the magnitude never passes 21474836489 and cannot overflow
        // 64 bits.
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
    // On an error the scan stopped before counting this newline, so there is nothing to take back.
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

struct Listed {
    const Settings& settings;
    Tables& tables;
};

// A negative number parses well but lies before the data area, so mark_bad_zone ends the run on
// it.
void take_listed_block(void* context, std::int32_t number) {
    const Listed& listed = *static_cast<Listed*>(context);
    mark_bad_zone(listed.settings, listed.tables, number);
}

}  // namespace

void read_bad_block_list(const Settings& s, Tables& t) {
    const int fd = open(s.bad_list_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fatal(s, _("can't open file of bad blocks"));
    Listed listed{s, t};
    BadListScanner scanner;
    std::uint8_t buffer[4096];
    BadListStatus status = BadListStatus::ok;
    while (status == BadListStatus::ok) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            fatal(s, _("unable to read file of bad blocks: %s"), std::strerror(errno));
        // Only a read of zero bytes ends the list; a short read is just a smaller piece.
        if (got == 0) {
            status = finish_bad_block_list(scanner, take_listed_block, &listed);
            break;
        }
        status = scan_bad_block_list(
            scanner, std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(got)),
            take_listed_block, &listed);
    }
    close(fd);
    const auto line = static_cast<unsigned long long>(scanner.line);
    if (status == BadListStatus::junk)
        fatal(s, _("file of bad blocks, line %llu: not a block number"), line);
    if (status == BadListStatus::out_of_range)
        fatal(s, _("file of bad blocks, line %llu: block number out of range"), line);
    // Reached only when the whole list was accepted, so the total is reported and checked against
    // the capacity once.
    finish_bad_zones(s, t);
}

}  // namespace volinit
