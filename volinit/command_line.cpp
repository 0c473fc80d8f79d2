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

std::int32_t saturate(long long value) {
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<std::int32_t>(value);
}

}  // namespace

std::uint32_t rounded_inode_count(std::int32_t requested, bool version2) {
    std::uint32_t per_block = version2 ? LayoutV2::INODES_PER_BLOCK : LayoutV1::INODES_PER_BLOCK;
    std::uint32_t n = (static_cast<std::uint32_t>(requested) + per_block - 1) & ~(per_block - 1);
    return n > 65535 ? 65535 : n;
}

CommandLine parse_command_line(Volinit& v, int argc, char** argv) {
    if (argc >= 1 && argv[0] != nullptr) {
        v.program_name = argv[0];
        if (const char* slash = std::strrchr(v.program_name, '/'))
            v.program_name = slash + 1;
    }
    if (argc == 2 && (std::strcmp(argv[1], "-V") == 0 || std::strcmp(argv[1], "--version") == 0))
        return CommandLine::VERSION;

    opterr = 0;
    optind = 0;  // a full reset, so the parser can run again in one process
    int option;
    while ((option = getopt(argc, argv, "ci:l:n:v")) != -1) {
        switch (option) {
            case 'c':
                v.check_requested = true;
                break;
            case 'l':
                v.bad_list_path = optarg;
                break;
            case 'n': {
                char* rest = nullptr;
                unsigned long length = std::strtoul(optarg, &rest, 0);
                if (*rest != '\0' || (length != 14 && length != 30))
                    return CommandLine::USAGE;
                v.magic = length == 14 ? MAGIC_V1_14 : MAGIC_V1_30;
                v.name_length = static_cast<std::int32_t>(length);
                v.dir_entry_size = v.name_length + 2;
                break;
            }
            case 'i':
                v.requested_inodes = saturate(std::strtoll(optarg, nullptr, 10));
                break;
            case 'v':
                v.version2 = true;
                break;
            default:
                return CommandLine::USAGE;
        }
    }

    if (optind < argc)
        v.device_name = argv[optind++];
    if (optind < argc) {
        const char* text = argv[optind];
        char* rest = nullptr;
        v.block_count = saturate(std::strtoll(text, &rest, 0));
        if (*rest != '\0')
            return CommandLine::BLOCK_COUNT;
    }
    if (v.device_name == nullptr)
        return CommandLine::USAGE;
    // An inode table of no blocks has no room for the root.
    if (v.requested_inodes != 0 && rounded_inode_count(v.requested_inodes, v.version2) == 0)
        return CommandLine::USAGE;
    return CommandLine::BUILD;
}

}  // namespace volinit
