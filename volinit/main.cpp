// SPDX-License-Identifier: GPL-2.0-or-later
// volinit: writes an empty MINIX filesystem on a block device or an image file.
#include <cstdio>
#include <cstdlib>

#include "source_tree.h"
#include "volinit.h"

using namespace volinit;

int main(int argc, char** argv) {
    begin_the_run();
    Settings settings;

    switch (parse_command_line(settings, argc, argv)) {
        case CommandLine::VERSION:
            std::printf(_("%s from %s\n"), settings.program_name, VERSION);
            return 0;
        case CommandLine::HELP:
            print_help(settings);
            return 0;
        case CommandLine::BLOCK_COUNT:
            std::printf("%s", _("strtol error: number of blocks not specified"));
            std::fflush(stdout);
            print_usage(settings);
        case CommandLine::USAGE:
            print_usage(settings);
        case CommandLine::BUILD:
            break;
    }

    const std::uint64_t measured =
        settings.block_count == 0 ? device_size_bytes(settings) / settings.block_size() : 0;
    // The count given, or the target's size: what version 1 may cut.
    const std::uint64_t blocks_asked =
        settings.block_count > 0 ? static_cast<std::uint64_t>(settings.block_count) : measured;
    // The tree is walked, and every limit of its entries checked, before the
    // target is opened for writing.
    static SourceTree tree;
    if (settings.source_dir != nullptr)
        walk_source_tree(settings, tree);
    BlockCount count = settle_block_count(settings, measured);
    if (settings.source_dir != nullptr && count.verdict == BlockCount::BUILD) {
        const std::int32_t asked = settings.block_count;
        settings.block_count = count.blocks;
        fit_inodes_to_tree(settings, tree);
        settings.block_count = asked;
        count = settle_block_count(settings, measured);
    }
    switch (count.verdict) {
        case BlockCount::TOO_FEW:
            print_usage(settings);
        case BlockCount::TOO_MANY:
            settings.layout->refuse_block_count(settings, count);
            std::abort();  // the refusal ends the run
        case BlockCount::TOO_MANY_INODES:
            settings.layout->refuse_inode_count(settings, count);
            std::abort();
        case BlockCount::BUILD:
            break;
    }
    settings.block_count = count.blocks;

    static Volinit v{settings};
    const Settings& s = v.settings;
    fill_root_block(s, v.tables);
    if (s.boot_loader != nullptr)
        read_boot_loader(s, v.tables);
    open_device(s, v.target);
    refuse_if_mounted(s, v.target);
    claim_device(s, v.target);
    refuse_if_in_use(s, v.target);
    // The summary looks like success; a setting of ours that ends the run
    // comes before it.
    check_source_date_epoch(s);
    plan_layout(s, v.tables);
    if (blocks_asked > static_cast<std::uint64_t>(s.block_count))
        report_unused_blocks(s, blocks_asked);
    // -c tests a disk. An image file's medium is the filesystem below it, whose
    // errors are not ours to map: -c is dropped for it, and a list given as
    // well is read instead.
    const bool scan = s.check_requested && v.target.block_device;
    const bool waited = scan || s.bad_list_path != nullptr;
    find_signatures(s, v.target, waited, v.signatures);
    if (scan)
        check_blocks(s, v.target, v.tables);
    else if (s.bad_list_path != nullptr)
        read_bad_block_list(s, v.tables);
    // Every check that can end the run is settled before the first write.
    refuse_unless_the_zones_fit(v);
    if (s.source_dir != nullptr)
        refuse_unless_the_tree_fits(v, tree);
    if (waited) {
        // The list or the scan can take long; the target may have been
        // mounted meanwhile.
        refuse_if_mounted(s, v.target);
        refuse_if_in_use(s, v.target);
    }
    extend_image(s, v.target);
    // The space of every range the run writes is had before the first write.
    std::vector<ByteRange> ranges = ranges_written(v);
    ranges.push_back({0, v.tables.boot_bytes});  // a boot loader may fill 1024 bytes
    if (s.source_dir != nullptr) {
        for (const ByteRange& r : tree_ranges(v, tree))
            ranges.push_back(r);
        reserve_space(s, v.target, ranges);
        write_filesystem_with_tree(v, tree);
    } else {
        reserve_space(s, v.target, ranges);
        s.layout->build_root_inode(v);
        s.layout->build_bad_block_inode(v);
        commit_allocated_zones(v.allocator, v.tables);
        write_tables(s, v.target, v.tables);
        erase_signatures(v);
    }
    flush_filesystem(s, v.target);
    report_signatures(s, v.signatures);
    keep_size();
    report_output_error(s);
    return 0;
}
