// SPDX-License-Identifier: GPL-2.0-or-later
// The builder's state and the steps that volinit runs over it, in the order
// main() calls them.
#pragma once

#include <fcntl.h>
#include <libintl.h>
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "layouts.h"
#include "version.h"

#define _(text) gettext(text)
#define N_(text) text

namespace volinit {

constexpr const char* TEXT_DOMAIN = "sysforge";
constexpr const char* LOCALE_DIR = "/usr/share/locale";

constexpr int EXIT_SIZE_PROBE = 1;
constexpr int EXIT_FATAL = 8;
constexpr int EXIT_USAGE = 16;

// The allocator's table: version 3's bad-block inode can take more than 512
// zones, as its double-indirect block names up to 511 indirect blocks of 1024
// or 512 entries (layout.most_zones_taken).
constexpr int MAX_ALLOCATED_ZONES = 1024;

// What the command line asks, with the block count settled; read-only to
// every step after that.
struct Settings {
    const char* program_name = "volinit";
    const char* device_name = nullptr;
    std::int32_t block_count = 0;  // the operand, 0 for none, until it is settled
    const Layout* layout = &LAYOUT_V1;
    std::int32_t name_length = 30;
    bool check_requested = false;
    const char* bad_list_path = nullptr;
    std::int32_t requested_inodes = 0;
    const char* source_dir = nullptr;   // -d: the tree the filesystem holds
    bool all_root = false;              // -U: every entry owned by user and group 0
    const char* boot_loader = nullptr;  // -s: the file for the boot area

    std::uint16_t magic() const { return name_length == 14 ? layout->magic_14 : layout->magic; }
    // The inode number, then the name.
    std::int32_t dir_entry_size() const {
        return name_length + static_cast<std::int32_t>(layout->inode_number_bytes);
    }
    std::uint32_t block_size() const { return layout->block_size; }
};

// The descriptor the run writes through.
struct Target {
    int fd = -1;
    bool block_device = false;
};

// The layout's figures: how many inodes, how large the bitmaps and the inode
// table are, where the data zones begin.
struct LayoutFigures {
    std::uint32_t ninodes = 0;
    std::uint32_t imap_blocks = 0;
    std::uint32_t zmap_blocks = 0;
    std::uint32_t inode_blocks = 0;
    std::uint32_t firstdatazone = 0;  // full width, before it is stored in 16 bits
};

// A table buffer, freed with the state. Taken by allocate_table.
struct FreeTable {
    void operator()(std::uint8_t* p) const { std::free(p); }
};
using TableBuffer = std::unique_ptr<std::uint8_t[], FreeTable>;
// At least one byte, so an empty map is a buffer; nullptr when memory is short.
TableBuffer allocate_table(std::size_t bytes);

// The images built in memory and written at the end. Until the bad-block
// inode is built, every set data-zone bit of the zone map is a bad block.
struct Tables {
    LayoutFigures figures;
    std::uint32_t zones = 0;  // the zone count the superblock records
    // The boot area before the superblock; boot_bytes of it are written.
    std::uint8_t boot_block[SUPER_BLOCK_OFFSET]{};
    std::uint32_t boot_bytes = BOOT_BLOCK_SIZE;
    std::uint8_t root_block[MAX_BLOCK_SIZE]{};  // the layout's block size of it is written
    TableBuffer inode_map;                      // figures.imap_blocks blocks
    TableBuffer zone_map;                       // figures.zmap_blocks blocks
    TableBuffer inode_table;                    // figures.inode_blocks blocks
    std::int32_t bad_block_count = 0;
};

// The zones the builder takes for itself, in the order taken.
struct Allocator {
    // 32 bits wide, so that every zone handed out is recorded exactly.
    std::uint32_t zones[MAX_ALLOCATED_ZONES]{};
    std::int32_t count = 0;
};

// The mark of something the target held before, as libblkid names and places it.
struct Signature {
    std::string type;  // "ext4", "LVM2_member", "gpt", ...
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool left = false;  // in a bad block, so not written
    // Every byte of it lies in what the new filesystem writes: an earlier
    // MINIX superblock is replaced by ours, not erased.
    bool overwritten = false;
};

// What the target held before: found among the checks, erased once the
// tables are written.
struct EarlierSignatures {
    std::vector<Signature> found;  // in the order of their offsets
    bool incomplete = false;       // a block the search had to read could not be
};

// Everything one run knows.
struct Volinit {
    explicit Volinit(const Settings& s) : settings(s) {}
    const Settings settings;
    Target target;
    Tables tables;
    Allocator allocator;
    EarlierSignatures signatures;
};

// The early ends (early_ends.cpp). fatal's format is a message from the
// catalogue; the messages that name the device take device_name as their one
// argument. perror_exit says what failed as perror does, and nothing else.
[[noreturn]] void fatal(const Settings& s, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
[[noreturn]] void perror_exit(const char* what, int status);
[[noreturn]] void print_usage(const Settings& s);
// --help: every option, on standard output; the run then ends with status 0.
void print_help(const Settings& s);

// Bit operations on the maps (maps.cpp); the caller keeps the bit inside the map.
void set_inode_bit(Tables& t, std::uint32_t inode);
void set_zone_bit(Tables& t, std::uint32_t zone);
bool zone_bit_set(const Tables& t, std::uint32_t zone);
// Sets or clears bits [first, end) of a map, whole bytes at a time.
void set_bit_range(std::uint8_t* map, std::uint64_t first, std::uint64_t end);
void clear_bit_range(std::uint8_t* map, std::uint64_t first, std::uint64_t end);

// Command line (command_line.cpp). The parser fills the settings and tells
// main what to do; it prints nothing, so it can run in-process many times.
enum class CommandLine {
    BUILD,        // settings filled: go on
    VERSION,      // the version request
    HELP,         // --help: the usage with every option
    USAGE,        // show the usage
    BLOCK_COUNT,  // the block count operand has junk after the number
};
CommandLine parse_command_line(Settings& s, int argc, char** argv);
// The inode count -i asks for once rounded to whole inode table blocks and
// clamped, as the layout stores it.
std::uint32_t rounded_inode_count(std::int32_t requested, const Layout& layout);

// The block count the run builds: the operand, else the target's size in
// blocks (measured_blocks), then bounded by what the layout can record.
struct BlockCount {
    enum Verdict {
        BUILD,            // blocks is the count
        TOO_FEW,          // fewer than 10: show the usage
        TOO_MANY,         // more than the layout takes (largest) and not cut to it
        TOO_MANY_INODES,  // -i asks more than fit beside the zone map (most_inodes)
    } verdict;
    std::int32_t blocks;
    std::int32_t largest;
    std::uint32_t most_inodes = 0;
};
BlockCount settle_block_count(const Settings& s, std::uint64_t measured_blocks);

// Target checks and size (device.cpp).
bool probe_readable(int fd, std::int64_t offset);
std::int64_t probe_size(int fd);
std::uint64_t device_size_bytes(const Settings& s);
// Opens device_name and vets it.
void open_device(const Settings& s, Target& t);
// A block device target is held exclusively from here until the run ends.
void claim_device(const Settings& s, Target& t);
// Grows an image file shorter than the filesystem to exactly its size.
void extend_image(const Settings& s, const Target& t);

// Space reservation (reserve_space.cpp). Bytes [first, end) of the target.
struct ByteRange {
    std::uint64_t first;
    std::uint64_t end;
};
// Every range the run will write, once the checks have settled the bad zones.
std::vector<ByteRange> ranges_written(const Volinit& v);
// Reserves the space of the ranges in an image file (after extend_image,
// before the first write), or ends the run with the system's reason and the
// file as it was; a filesystem that cannot reserve is left to the writes.
// Nothing happens for a block device.
void reserve_space(const Settings& s, const Target& t, std::vector<ByteRange> ranges);

// Whether the target is in use (in_use.cpp), judged by the open descriptor.
// The mount table's match keeps its own message; the kernel's answers have
// theirs.
void refuse_if_mounted(const Settings& s, const Target& t);
void refuse_if_in_use(const Settings& s, const Target& t);
[[noreturn]] void refuse_target_in_use(const Settings& s);
// The first line of every in-use refusal, for a refusal that gives its own second.
void print_in_use_line(const Settings& s);

// Questions to block devices that may hang (loop_questions.cpp): the node is
// opened with flags and checked to be rdev, and a loop device is asked what
// backs it. Each question has QUESTION_DEADLINE_MS to be answered.
constexpr int QUESTION_DEADLINE_MS = 2000;
struct DeviceQuestion {
    std::string node;
    dev_t rdev = 0;
    int flags = O_RDONLY;
    bool ask_backing = false;
    int fd = -1;  // asked through this descriptor of the run instead of the node
};
struct DeviceAnswer {
    bool answered = false;
    int error = 0;  // why there is no answer: ETIMEDOUT when none came in time
    int open_error = 0;
    int ioctl_error = 0;  // of LOOP_GET_STATUS64
    std::uint64_t lo_device = 0, lo_inode = 0, lo_rdevice = 0;
};
std::vector<DeviceAnswer> ask_devices(const std::vector<DeviceQuestion>& questions);

// The standard streams and the signals that end a run (streams_and_signals.cpp).
// Descriptors 0, 1 and 2 are made open before anything else is opened.
void open_standard_descriptors();
void guard_the_run();
// Both, before anything is opened, then the user's locale and the catalogue.
void begin_the_run();
// An image file grown by the run is put back to its size when the run ends
// early, by a signal or by fatal, until the filesystem is complete.
void restore_size_on_failure(int fd, std::int64_t size);
void keep_size();
void put_back_size();
// A write of standard output that stdio does not see failed with this errno.
void note_output_error(int error);
// fflush that remembers why it failed: stdio drops what it could not write.
void flush_standard_output();
// Says once on standard error that standard output could not be written.
void report_output_error(const Settings& s);

// Layout (layout.cpp).
LayoutFigures compute_layout(std::int32_t block_count, const Layout& layout,
                             std::int32_t requested_inodes);
// The largest block count the layout's fields can record.
std::int32_t largest_block_count(const Layout& layout, std::int32_t requested_inodes);
// The most inodes, in whole inode table blocks, whose layout keeps the first
// data zone within its 16-bit field and below the block count; 0 for none.
std::uint32_t most_inodes_that_fit(std::int32_t block_count, const Layout& layout);
void plan_layout(const Settings& s, Tables& t);
// One line on standard error when the layout cut the count asked for (given,
// or the target's size) and so leaves blocks unused, with the options whose
// layouts use them all.
void report_unused_blocks(const Settings& s, std::uint64_t asked);

// Zone allocator (zones.cpp).
std::uint32_t next_free_zone(const Settings& s, const Tables& t, Allocator& a);
void commit_allocated_zones(const Allocator& a, Tables& t);
// Ends the run before anything is written unless the zones the root directory
// and the bad-block inode will take can all be had.
void refuse_unless_the_zones_fit(const Volinit& v);
// The zones the builder takes for bad_zones bad zones.
std::uint32_t zones_taken(const Layout& layout, std::uint64_t bad_zones);
// Ends the run unless the bad-block inode can name bad_zones zones.
void refuse_unless_bad_zones_fit(const Settings& s, std::uint64_t bad_zones);
// The one end of a run with more bad blocks than the builder can hold.
[[noreturn]] void too_many_bad_blocks(const Settings& s);

// Inode number's record in the inode table, in the layout's inode record type.
template <typename Inode>
void store_inode(Tables& t, std::uint32_t number, const Inode& inode) {
    std::memcpy(t.inode_table.get() + std::size_t{number - 1} * sizeof inode, &inode, sizeof inode);
}

// Root directory and writing (writer.cpp).
void fill_root_block(const Settings& s, Tables& t);
// Inode 1 and its block; version 3 uses version 2's, as its inode record is the same.
void build_root_inode_v1(Volinit& v);
void build_root_inode_v2(Volinit& v);
void write_block(const Settings& s, const Target& t, std::uint32_t zone, const std::uint8_t* data);
void write_tables(const Settings& s, const Target& t, const Tables& tables);
// The same in two steps, for a run that writes the superblock last: until
// then the target must not look like a filesystem.
void invalidate_superblock(const Settings& s, const Target& t);
void write_tables_but_superblock(const Settings& s, const Target& t, const Tables& tables);
void write_superblock(const Settings& s, const Target& t, const Tables& tables);
// Reads the boot loader file (-s) into the boot area, or refuses it.
void read_boot_loader(const Settings& s, Tables& t);
// Makes every write so far reach the medium, or ends the run.
void flush_filesystem(const Settings& s, const Target& t);

// Earlier filesystems, volumes and partition tables (signatures.cpp). Their
// marks are found among the checks, the whole target searched; with bad
// blocks expected (-c, -l) a block that cannot be read is passed over, else
// it ends the run. Those outside the bytes the filesystem writes are erased
// after the tables, before the flush, and each is named afterwards.
void find_signatures(const Settings& s, const Target& t, bool bad_blocks_expected,
                     EarlierSignatures& found);
void erase_signatures(Volinit& v);
void report_signatures(const Settings& s, const EarlierSignatures& found);

// The time for the inodes' time fields: SOURCE_DATE_EPOCH when set, else the
// clock (inode_time.cpp); a malformed value ends the run. parse_epoch is its
// parser, false on anything but a decimal count of seconds that fits 32 bits.
std::uint32_t inode_time(const Settings& s);
// Ends the run on a malformed SOURCE_DATE_EPOCH, before the long steps.
void check_source_date_epoch(const Settings& s);
bool parse_epoch(const char* text, std::uint32_t* seconds);

// The bad zones, from the scan or the list (bad_zones.cpp). A zone is
// marked once, however often it is found; one before the data zones ends the
// run, one past the filesystem is passed over.
void mark_bad_zone(const Settings& s, Tables& t, std::int64_t block);
// Says how many were found, and ends the run when the bad-block inode could
// not hold them all.
void finish_bad_zones(const Settings& s, const Tables& t);
// The bad zone after zone (0: the first), 0 when there is none.
std::uint32_t next_bad_zone(const Tables& t, std::uint32_t zone);

// The scan's progress reports (progress.cpp), every PROGRESS_INTERVAL
// seconds until scan_position reaches end.
constexpr unsigned PROGRESS_INTERVAL = 5;
// Read by the progress handler, so lock-free and whole.
extern std::atomic<std::uint32_t> scan_position;
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
void start_progress_reports(std::uint32_t end, sigset_t* scan_thread_mask);
void stop_progress_reports(const sigset_t& scan_thread_mask);

// The read test of the device (scan.cpp).
constexpr std::uint32_t SCAN_CHUNK_BLOCKS = 16;
void check_blocks(const Settings& s, const Target& target, Tables& t);
// whole_blocks, when given, tells whether the read ended on a block boundary.
std::uint32_t do_check(const Settings& s, const Target& t, std::uint8_t* buffer,
                       std::uint32_t count, std::uint32_t first_block,
                       bool* whole_blocks = nullptr);

// The list of bad blocks (bad_list.cpp), read from bad_list_path.
void read_bad_block_list(const Settings& s, Tables& t);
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

// The bad-block inode (bad_block_inode.cpp).
void build_bad_block_inode_v1(Volinit& v);
void build_bad_block_inode_v2(Volinit& v);

}  // namespace volinit
