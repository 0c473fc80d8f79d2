// SPDX-License-Identifier: GPL-2.0-or-later
// The builder's state and the steps that volinit runs over it, in the order
// main() calls them.
#pragma once

#include <libintl.h>

#include <atomic>
#include <cstdint>
#include <span>

#include "minix_fs.h"

#define _(text) gettext(text)
#define N_(text) text

namespace volinit {

constexpr const char* VERSION = "sysforge-2.12";
constexpr const char* TEXT_DOMAIN = "sysforge";
constexpr const char* LOCALE_DIR = "/usr/share/locale";

constexpr int EXIT_SIZE_PROBE = 1;
constexpr int EXIT_FATAL = 8;
constexpr int EXIT_USAGE = 16;

constexpr int MAX_ALLOCATED_ZONES = 512;  // only 511 are ever handed out

// Everything one run knows. The heap buffers are taken once and live until exit.
struct Volinit {
    // Settings from the command line.
    const char* program_name = "volinit";
    const char* device_name = nullptr;
    int device_fd = -1;
    std::int32_t block_count = 0;
    bool version2 = false;
    std::int32_t name_length = 30;
    std::int32_t dir_entry_size = 32;
    std::uint16_t magic = MAGIC_V1_30;
    bool check_requested = false;
    const char* bad_list_path = nullptr;
    std::int32_t requested_inodes = 0;

    // Images built in memory and written at the end.
    SuperBlock super{};
    std::uint8_t boot_block[BOOT_BLOCK_SIZE]{};
    std::uint8_t root_block[BLOCK_SIZE]{};
    std::uint8_t* inode_map = nullptr;    // s_imap_blocks blocks
    std::uint8_t* zone_map = nullptr;     // s_zmap_blocks blocks
    std::uint8_t* inode_table = nullptr;  // inode_blocks blocks
    std::uint32_t inode_blocks = 0;

    // An image file extended to hold the filesystem, and its size before that:
    // a failing run puts the size back (-1: nothing to restore).
    std::int64_t restore_size = -1;

    std::int32_t bad_block_count = 0;
    // Entries are 32 bits wide so that every zone handed out is recorded exactly.
    std::uint32_t allocated_zones[MAX_ALLOCATED_ZONES]{};
    std::int32_t allocated_zone_count = 0;

    // s_zones in version 2, s_nzones in version 1.
    std::uint32_t zone_count() const {
        return version2 ? super.s_zones.get() : super.s_nzones.get();
    }
};

// The two early ends. fatal's format is a message from the catalogue; the
// messages that name the device take device_name as their one argument.
[[noreturn]] void fatal(const Volinit& v, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
[[noreturn]] void print_usage(const Volinit& v);

// Bit operations on the maps; the caller keeps the bit inside the map.
void set_inode_bit(Volinit& v, std::uint32_t inode);
void clear_inode_bit(Volinit& v, std::uint32_t inode);
void set_zone_bit(Volinit& v, std::uint32_t zone);
void clear_zone_bit(Volinit& v, std::uint32_t zone);
bool zone_bit_set(const Volinit& v, std::uint32_t zone);

// Sets or clears bits [first, end) of a map, whole bytes at a time.
void set_bit_range(std::uint8_t* map, std::uint64_t first, std::uint64_t end);
void clear_bit_range(std::uint8_t* map, std::uint64_t first, std::uint64_t end);

// Command line (command_line.cpp). The parser fills the settings and tells
// main what to do; it prints nothing, so it can run in-process many times.
enum class CommandLine {
    BUILD,        // settings filled: go on
    VERSION,      // the version request
    USAGE,        // show the usage
    BLOCK_COUNT,  // the block count operand has junk after the number
};
CommandLine parse_command_line(Volinit& v, int argc, char** argv);
// The inode count -i asks for once rounded to whole inode table blocks and
// clamped, as the layout stores it.
std::uint32_t rounded_inode_count(std::int32_t requested, bool version2);

// Target checks and size (device.cpp).
bool probe_readable(int fd, std::int64_t offset);
std::int64_t probe_size(int fd);
std::uint64_t device_size_bytes(const Volinit& v, const char* path);
// Opens device_name, vets it and leaves it in device_fd.
void open_device(Volinit& v);
// A block device target is held exclusively from here until the run ends.
void claim_device(Volinit& v);
// Grows an image file shorter than the filesystem to exactly its size.
void extend_image(Volinit& v);

// Whether the target is in use (in_use.cpp), judged by the open descriptor.
// The mount table's match keeps its own message; the kernel's answers have
// theirs.
void refuse_if_mounted(const Volinit& v);
void refuse_if_in_use(const Volinit& v);
[[noreturn]] void refuse_target_in_use(const Volinit& v);

// The standard streams and the signals that end a run (streams_and_signals.cpp).
// Descriptors 0, 1 and 2 are made open before anything else is opened.
void open_standard_descriptors();
void guard_the_run();
// An image file grown by the run is put back to its size by a signal that
// ends the run, until the filesystem is complete.
void restore_size_on_signal(int fd, std::int64_t size);
void keep_size_on_signal();
// A write of standard output that stdio does not see failed with this errno.
void note_output_error(int error);
// fflush that remembers why it failed: stdio drops what it could not write.
void flush_standard_output();
// Says once on standard error that standard output could not be written.
void report_output_error(const Volinit& v);

// Layout (layout.cpp).
struct LayoutFigures {
    std::uint32_t ninodes = 0;
    std::uint32_t imap_blocks = 0;
    std::uint32_t zmap_blocks = 0;
    std::uint32_t inode_blocks = 0;
    std::uint32_t firstdatazone = 0;  // full width, before it is stored in 16 bits
};
LayoutFigures compute_layout(std::int32_t block_count, bool version2,
                             std::int32_t requested_inodes);
// The largest block count whose layout fits the 16-bit superblock fields.
std::int32_t largest_block_count(bool version2, std::int32_t requested_inodes);
void plan_layout(Volinit& v);

// Zone allocator (zones.cpp).
std::uint32_t next_free_zone(Volinit& v);
void commit_allocated_zones(Volinit& v);
// Ends the run before anything is written unless the zones the root directory
// and the bad-block inode will take can all be had.
void refuse_unless_the_zones_fit(const Volinit& v);
// The zones the builder takes for bad_zones bad zones.
std::uint32_t zones_taken(const Volinit& v, std::uint64_t bad_zones);

// Root directory and writing (writer.cpp).
void fill_root_block(Volinit& v);
void build_root_inode_v1(Volinit& v);
void build_root_inode_v2(Volinit& v);
void write_block(const Volinit& v, std::uint32_t zone, const std::uint8_t* data);
void write_tables(Volinit& v);

// The time for the inodes' time fields: SOURCE_DATE_EPOCH when set, else the
// clock (inode_time.cpp). parse_epoch is its parser, false on anything but a
// decimal count of seconds that fits 32 bits.
std::uint32_t inode_time(const Volinit& v);
// Ends the run on a malformed SOURCE_DATE_EPOCH, before the long steps.
void check_source_date_epoch(const Volinit& v);
bool parse_epoch(const char* text, std::uint32_t* seconds);

// Bad blocks (bad_blocks.cpp, bad_block_inode.cpp).
constexpr std::uint32_t SCAN_CHUNK_BLOCKS = 16;
constexpr unsigned PROGRESS_INTERVAL = 5;
// Read by the progress handler, so lock-free and whole.
extern std::atomic<std::uint32_t> scan_position;
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

void check_blocks(Volinit& v);
// whole_blocks, when given, tells whether the read ended on a block boundary.
std::uint32_t do_check(Volinit& v, std::uint8_t* buffer, std::uint32_t count,
                       std::uint32_t first_block, bool* whole_blocks = nullptr);
void read_bad_block_list(Volinit& v, const char* path);
std::uint32_t next_bad_zone(const Volinit& v, std::uint32_t zone);
// The most bad zones the bad-block inode of the chosen version can hold.
std::uint64_t bad_block_capacity(const Volinit& v);

// The list's text is read apart from the file, in pieces (a number may span
// two), so a test or a fuzzer can run it on any bytes. Each number is handed
// to the sink; the first fault stops the reading.
enum class BadListStatus { ok, junk, out_of_range };
struct BadListScanner {
    std::uint64_t line = 1;  // where the reading stands, for the messages
    bool in_number = false;
    bool negative = false;
    bool has_digits = false;
    std::int64_t magnitude = 0;
    BadListStatus status = BadListStatus::ok;
};
using BadListSink = void (*)(void* context, std::int32_t number);
BadListStatus scan_bad_block_list(BadListScanner& scanner, std::span<const std::uint8_t> text,
                                  BadListSink sink, void* context);
BadListStatus finish_bad_block_list(BadListScanner& scanner, BadListSink sink, void* context);
// The whole text at once; *error_line (if given) tells where it stopped.
BadListStatus parse_bad_block_list(std::span<const std::uint8_t> text, BadListSink sink,
                                   void* context, std::uint64_t* error_line);
void build_bad_block_inode_v1(Volinit& v);
void build_bad_block_inode_v2(Volinit& v);

}  // namespace volinit
