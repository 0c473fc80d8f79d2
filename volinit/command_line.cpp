// SPDX-License-Identifier: GPL-2.0-or-later
// Options and operands.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "volinit.h"

namespace volinit {

namespace {

// Clamps instead of casting, since a cast would keep just the low 32 bits: 4294967297 comes out as
// 2147483647, not as 1, so a huge count still looks huge to later checks.
std::int32_t saturate(long long value) {
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<std::int32_t>(value);
}

}  // namespace

std::uint32_t rounded_inode_count(std::int32_t requested, const Layout& layout) {
    const std::uint32_t per_block = layout.inodes_per_block;
    // Rounds up to whole blocks of inodes. The mask needs inodes_per_block to be a power of two:
    // with 32 to a block, 100 becomes 131 and then 128, while 96 stays 96.
    std::uint32_t n = (static_cast<std::uint32_t>(requested) + per_block - 1) & ~(per_block - 1);
    return n > layout.largest_inode_count ? layout.largest_inode_count : n;
}

// Settings are stored as the options are met, so a result other than BUILD can leave s partly
// filled. Checks that depend on the layout wait until the loop is over, because -n or -B may come
// before -3.
CommandLine parse_command_line(Settings& s, int argc, char** argv) {
    if (argc >= 1 && argv[0] != nullptr) {
        s.program_name = argv[0];
        if (const char* slash = std::strrchr(s.program_name, '/'))
            s.program_name = slash + 1;
    }
    if (argc == 2 && (std::strcmp(argv[1], "-V") == 0 || std::strcmp(argv[1], "--version") == 0))
        return CommandLine::VERSION;
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0)
        return CommandLine::HELP;

    opterr = 0;
    optind = 0;  // a full reset, so the parser can run again in one process
    int option;
    char layout_option = '\0';
    bool two_layouts = false, names_chosen = false;
    const char* block_size = nullptr;
    while ((option = getopt(argc, argv, "ci:l:n:v3B:d:Us:")) != -1) {
        switch (option) {
            case 'c':
                s.check_requested = true;
                break;
            case 'l':
                s.bad_list_path = optarg;
                break;
            case 'n': {
                char* rest = nullptr;
                // Base 0 also takes octal and hex, so 036 and 0x1e both mean 30. An empty argument
                // converts to 0 and fails the length test.
                unsigned long length = std::strtoul(optarg, &rest, 0);
                if (*rest != '\0' || (length != 14 && length != 30))
                    return CommandLine::USAGE;
                s.name_length = static_cast<std::int32_t>(length);
                names_chosen = true;
                break;
            }
            case 'i':
                s.requested_inodes = saturate(std::strtoll(optarg, nullptr, 10));
                break;
            case 'v':
            case '3':
                // Repeating one layout option is fine; mixing them is not. The flag keeps its
                // value once set, so in -v -3 -3 the last comparison, which finds no difference,
                // cannot clear it.
                two_layouts = two_layouts || (layout_option != '\0' && layout_option != option);
                layout_option = static_cast<char>(option);
                break;
            case 'B':
                block_size = optarg;
                break;
            case 'd':
                s.source_dir = optarg;
                break;
            case 'U':
                s.all_root = true;
                break;
            case 's':
                s.boot_loader = optarg;
                break;
            default:
                return CommandLine::USAGE;
        }
    }
    if (two_layouts)
        return CommandLine::USAGE;
    unsigned long size = V1_V2_BLOCK_BYTES;
    if (block_size != nullptr) {
        char* rest = nullptr;
        size = std::strtoul(block_size, &rest, 0);
        // An empty argument leaves rest at its terminating null, just as a complete number does,
        // so it needs a test of its own.
        if (*rest != '\0' || *block_size == '\0')
            return CommandLine::USAGE;
    }
    // The result may be null, so the condition below tests that before it reads through the
    // pointer.
    const Layout* layout = layout_chosen(layout_option, size);
    // A name length or a block size only where the layout lets them be chosen.
    if (layout == nullptr || (block_size != nullptr && !layout->block_size_chosen) ||
        (names_chosen && layout->name_length != 0))
        return CommandLine::USAGE;
    s.layout = layout;
    if (layout->name_length != 0)
        s.name_length = layout->name_length;

    if (optind < argc)
        s.device_name = argv[optind++];
    if (optind < argc) {
        const char* text = argv[optind];
        char* rest = nullptr;
        // A count with trailing text, such as 100k, stops at the k and gets its own result,
        // BLOCK_COUNT, instead of USAGE.
        s.block_count = saturate(std::strtoll(text, &rest, 0));
        if (*rest != '\0')
            return CommandLine::BLOCK_COUNT;
    }
    if (s.device_name == nullptr)
        return CommandLine::USAGE;
    // An inode table of no blocks has no room for the root.
    if (s.requested_inodes != 0 && rounded_inode_count(s.requested_inodes, *s.layout) == 0)
        return CommandLine::USAGE;
    return CommandLine::BUILD;
}

}  // namespace volinit
