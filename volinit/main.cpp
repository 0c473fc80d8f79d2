// SPDX-License-Identifier: GPL-2.0-or-later
// volinit: writes an empty MINIX filesystem on a block device or an image file.
#include <clocale>
#include <cstdio>
#include <cstdlib>

#include "volinit.h"

using namespace volinit;

namespace {

// Decides block_count: the operand, or the measured size of the target.
void settle_block_count(Volinit& v) {
    if (v.block_count == 0) {
        std::uint64_t blocks = device_size_bytes(v, v.device_name) / BLOCK_SIZE;
        v.block_count = blocks > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(blocks);
    }
    if (v.block_count < 10)
        print_usage(v);
    if (v.version2) {
        v.magic = v.name_length == 14 ? MAGIC_V2_14 : MAGIC_V2_30;
        std::int32_t largest = largest_block_count(true, v.requested_inodes);
        if (v.block_count > largest)
            fatal(v,
                  _("%s: %ld blocks do not fit a version 2 filesystem; the largest block count "
                    "that works is %ld"),
                  v.device_name, static_cast<long>(v.block_count), static_cast<long>(largest));
    } else if (v.block_count > 65535) {
        v.block_count = 65535;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything is opened: the target must never become a stream.
    open_standard_descriptors();
    guard_the_run();
    static Volinit v;
    std::setlocale(LC_ALL, "");
    bindtextdomain(TEXT_DOMAIN, LOCALE_DIR);
    textdomain(TEXT_DOMAIN);

    switch (parse_command_line(v, argc, argv)) {
        case CommandLine::VERSION:
            std::printf(_("%s from %s\n"), v.program_name, VERSION);
            return 0;
        case CommandLine::BLOCK_COUNT:
            std::printf("%s", _("strtol error: number of blocks not specified"));
            std::fflush(stdout);
            print_usage(v);
        case CommandLine::USAGE:
            print_usage(v);
        case CommandLine::BUILD:
            break;
    }

    settle_block_count(v);
    fill_root_block(v);
    open_device(v);
    refuse_if_mounted(v);
    claim_device(v);
    refuse_if_in_use(v);
    plan_layout(v);
    check_source_date_epoch(v);
    const bool waited = v.check_requested || v.bad_list_path != nullptr;
    if (v.check_requested)
        check_blocks(v);
    else if (v.bad_list_path != nullptr)
        read_bad_block_list(v, v.bad_list_path);
    // Every check that can end the run is settled before the first write.
    refuse_unless_the_zones_fit(v);
    if (waited) {
        // The list or the scan can take long; the target may have been
        // mounted meanwhile.
        refuse_if_mounted(v);
        refuse_if_in_use(v);
    }
    extend_image(v);
    if (v.version2) {
        build_root_inode_v2(v);
        build_bad_block_inode_v2(v);
    } else {
        build_root_inode_v1(v);
        build_bad_block_inode_v1(v);
    }
    commit_allocated_zones(v);
    write_tables(v);
    keep_size_on_signal();
    report_output_error(v);
    return 0;
}
