// SPDX-License-Identifier: GPL-2.0-or-later
// Judges a MINIX image after the kernel has written to it: the project's reader
// checks the superblock, bitmaps and every inode's zones; this adds the
// directory tree, because the kernel's files need not hang from the root as a
// fresh image's do, and checks every link count against the entries.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "minix_reader.h"

namespace {

using sysforge::testing::MinixImage;

std::uint16_t get_le16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

std::uint32_t get_le32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return get_le16(bytes, at) | static_cast<std::uint32_t>(get_le16(bytes, at + 2)) << 16;
}

bool is_directory(std::uint16_t mode) {
    return (mode & 0xF000) == 0x4000;
}

struct Tree {
    std::map<std::uint32_t, std::uint32_t> entries_naming;  // inode -> entries, "." and ".." aside
    std::map<std::uint32_t, std::uint32_t> subdirectories;  // directory -> directories in it
    std::set<std::uint32_t> reached{1};
    std::vector<std::string> problems;
};

void walk_directory(const MinixImage& img, int fd, std::uint32_t dir, Tree& tree) {
    const auto& inode = img.inode(dir);
    auto entry_size = static_cast<std::uint32_t>(img.dir_entry_size);
    std::uint32_t entries = inode.size / entry_size;
    const std::uint32_t block_size = img.block_size;
    // The inode number of an entry: 32 bits in version 3, 16 before.
    const std::size_t number_bytes = img.version == 3 ? 4 : 2;
    std::vector<std::uint8_t> block(block_size);
    for (std::uint32_t i = 0; i < entries; ++i) {
        std::uint32_t at = i * entry_size;
        if (at % block_size == 0) {
            std::size_t index = at / block_size;
            if (index >= inode.data_zones.size())
                return;  // the reader has reported the missing zone
            auto offset = static_cast<off_t>(std::uint64_t{inode.data_zones[index]} * block_size);
            if (::pread(fd, block.data(), block_size, offset) != static_cast<ssize_t>(block_size)) {
                tree.problems.push_back("cannot read directory " + std::to_string(dir));
                return;
            }
        }
        std::span<const std::uint8_t> entry(block.data() + at % block_size, entry_size);
        std::uint32_t number = number_bytes == 4 ? get_le32(entry, 0) : get_le16(entry, 0);
        if (number == 0)
            continue;
        std::string name;
        for (auto c : entry.subspan(number_bytes))
            if (c == 0)
                break;
            else
                name.push_back(static_cast<char>(c));
        if (number > img.ninodes || !img.inode(number).in_use()) {
            tree.problems.push_back("directory " + std::to_string(dir) + " entry " + name +
                                    " names free inode " + std::to_string(number));
            continue;
        }
        if (name == "." || name == "..")
            continue;
        ++tree.entries_naming[number];
        if (is_directory(img.inode(number).mode)) {
            ++tree.subdirectories[dir];
            if (tree.reached.insert(number).second)
                walk_directory(img, fd, number, tree);
        } else {
            tree.reached.insert(number);
        }
    }
}

int check(const std::string& path) {
    MinixImage img = sysforge::testing::read_minix_image(path);
    if (!img.readable) {
        std::printf("%s: not readable: %s\n", path.c_str(),
                    sysforge::testing::describe_problems(img).c_str());
        return 1;
    }
    Tree tree;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::printf("%s: cannot open\n", path.c_str());
        return 1;
    }
    if (img.ninodes >= 1 && is_directory(img.inode(1).mode))
        walk_directory(img, fd, 1, tree);
    ::close(fd);

    std::vector<std::string> problems;
    for (const auto& p : img.problems) {
        // The reader expects a fresh image, where every file is in the root;
        // the tree walk above judges that rule for the kernel's deeper files.
        if (p.ends_with(" in use but not in the root")) {
            auto number = static_cast<std::uint32_t>(std::stoul(p.substr(6)));
            if (tree.reached.count(number) != 0)
                continue;
        }
        problems.push_back(p);
    }
    problems.insert(problems.end(), tree.problems.begin(), tree.problems.end());
    for (const auto& inode : img.inodes) {
        if (!inode.in_use())
            continue;
        if (tree.reached.count(inode.number) == 0) {
            problems.push_back("inode " + std::to_string(inode.number) +
                               " in use but in no directory");
            continue;
        }
        // A directory: its entry in the parent (the root: its own ".."), its
        // ".", and each subdirectory's "..".
        std::uint32_t links = is_directory(inode.mode) ? 2 + tree.subdirectories[inode.number]
                                                       : tree.entries_naming[inode.number];
        if (inode.nlinks != links)
            problems.push_back("inode " + std::to_string(inode.number) + " has " +
                               std::to_string(inode.nlinks) + " links, " + std::to_string(links) +
                               " entries name it");
    }
    for (const auto& p : problems)
        std::printf("%s: %s\n", path.c_str(), p.c_str());
    return problems.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: kernelcheck_image_check IMAGE...\n", stderr);
        return 2;
    }
    int status = 0;
    for (int i = 1; i < argc; ++i)
        status |= check(argv[i]);
    return status;
}
