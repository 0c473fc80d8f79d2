// SPDX-License-Identifier: GPL-2.0-or-later
// Lists what a MINIX image holds, through the tests' independent reader, and
// says whether the image is consistent. Used by the demo; handy by hand.
// Usage: minix_list IMAGE
// Exit status: 0 consistent, 1 problems found, 2 unreadable or bad usage.
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "minix_reader.h"

namespace {

using sysforge::testing::MinixImage;
using sysforge::testing::MinixInode;

// Prints a report on one MINIX image: its layout, usage, root directory, tree, bad blocks and
// consistency. The image is decoded once in main, and the helpers format parts of it for standard
// output. The image's path travels along with the decoded form, because the calls that walk the
// tree, read a link and judge the whole take both. An image with nothing to list ends the run
// early with a message on standard error; otherwise the final judgement sets the exit status.
std::string permissions(std::uint16_t mode) {
    std::string text;
    // The top four bits hold the file type and the low twelve the permissions: 0x41ED is 0x4000
    // plus 0755, shown as "drwxr-xr-x".
    switch (mode & 0xF000) {
        case 0x4000:
            text = "d";
            break;
        case 0x8000:
            text = "-";
            break;
        case 0xA000:
            text = "l";
            break;
        case 0x2000:
            text = "c";
            break;
        case 0x6000:
            text = "b";
            break;
        case 0x1000:
            text = "p";
            break;
        default:
            text = "?";
    }
    const char* letters = "rwxrwxrwx";
    // The mask moves from the owner's read bit (0400) down to the others' execute bit (0001), in
    // step with the letters.
    for (int bit = 0; bit < 9; ++bit)
        text += (mode & (0400 >> bit)) ? letters[bit] : '-';
    // setuid, setgid and sticky, as ls shows them.
    const int special[] = {04000, 02000, 01000};
    const char shown[] = {'s', 's', 't'};
    for (int i = 0; i < 3; ++i)
        if (mode & special[i]) {
            // Places 3, 6 and 9 are the execute letters of owner, group and others, counting the
            // type letter as place 0. A lower-case letter keeps the execute bit visible: 04755
            // gives "rwsr-xr-x", 04644 gives "rwSr--r--".
            char& x = text[static_cast<std::size_t>(3 + 3 * i)];
            x = x == 'x' ? shown[i] : static_cast<char>(shown[i] - 'a' + 'A');
        }
    return text;
}

// Every name below the root, one a line, as ls -l would show it.
void list_tree(const MinixImage& image, const char* path) {
    const auto paths = sysforge::testing::minix_paths(image, path);
    // An image whose sole name is .badblocks gets no heading, since the loop below would leave it
    // empty.
    bool any = false;
    for (const auto& [name, number] : paths)
        any = any || name != ".badblocks";
    if (!any)
        return;
    std::printf("Tree:\n");
    for (const auto& [name, number] : paths) {
        // Left out here because main reports inode 2 in a section of its own.
        if (name == ".badblocks")
            continue;
        const MinixInode& inode = image.inode(number);
        std::string size = std::to_string(inode.size);
        // A device node has no size to show. Its first zone entry holds the device number, major
        // above the low byte: 0x0803 prints as "8, 3".
        if (inode.type() == 0x2000 || inode.type() == 0x6000)
            size = std::to_string(inode.zone[0] >> 8) + ", " + std::to_string(inode.zone[0] & 0xFF);
        std::printf("  %5u %s %3u %5u %5u %9s %s", number, permissions(inode.mode).c_str(),
                    inode.nlinks, inode.uid, inode.gid, size.c_str(), name.c_str());
        if (inode.type() == 0xA000) {
            // The target of a symbolic link is stored as the link's file content.
            auto text = sysforge::testing::read_minix_file(path, image, number);
            std::printf(" -> %s", std::string(text.begin(), text.end()).c_str());
        }
        std::printf("\n");
    }
}

std::string utc(std::uint32_t seconds) {
    std::time_t t = seconds;
    std::tm tm{};
    // The question mark stays when the time cannot be converted. A converted one takes 23
    // characters, which fits: 0 gives "1970-01-01 00:00:00 UTC".
    char text[32] = "?";
    if (::gmtime_r(&t, &tm) != nullptr)
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return text;
}

// An image that is not wide shows atime under the neutral label "time", so the line does not pass
// it off as a modification time.
void describe_inode(const MinixImage& image, const MinixInode& inode) {
    std::printf("inode %u, %s, uid %u gid %u, %u bytes, %zu data zone%s, %s %s\n", inode.number,
                permissions(inode.mode).c_str(), inode.uid, inode.gid, inode.size,
                inode.data_zones.size(), inode.data_zones.size() == 1 ? "" : "s",
                image.wide() ? "modified" : "time",
                utc(image.wide() ? inode.mtime : inode.atime).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: minix_list IMAGE\n", stderr);
        return 2;
    }
    MinixImage image = sysforge::testing::read_minix_image(argv[1]);
    // No inodes were decoded (no magic, no mountable block size): nothing to list.
    if (!image.readable || image.inodes.empty()) {
        std::fprintf(stderr, "minix_list: %s: %s\n", argv[1],
                     sysforge::testing::describe_problems(image).c_str());
        return 2;
    }
    std::printf("MINIX filesystem, version %d, file names up to %d characters (magic 0x%04x)\n",
                image.version, image.name_length, image.s_magic);
    std::printf("  %u blocks of %u bytes, %u inodes, first data zone %u\n", image.zone_count,
                image.block_size, image.ninodes, image.s_firstdatazone);
    std::printf(
        "  areas: boot block, superblock, inode bitmap %u block%s, zone bitmap %u block%s,"
        " inode table %u blocks\n",
        image.s_imap_blocks, image.s_imap_blocks == 1 ? "" : "s", image.s_zmap_blocks,
        image.s_zmap_blocks == 1 ? "" : "s", image.inode_blocks);
    // A version 3 superblock has no state field, so s_state is not consulted. For the others
    // exactly 1 counts as clean; a value with more bits set, such as 3, prints "not clean".
    if (image.version == 3)
        std::printf("  no state field; largest file %u bytes\n", image.s_max_size);
    else
        std::printf("  state: %s; largest file %u bytes\n",
                    image.s_state == 1 ? "clean" : "not clean", image.s_max_size);

    std::uint32_t inodes_used = 0;
    // Inode numbers start at 1. Bit 0 stands for no inode, and counting it could put the figure
    // above the total.
    for (std::uint32_t n = 1; n <= image.ninodes; ++n)
        inodes_used += image.inode_bit(n) ? 1 : 0;
    std::uint32_t zones_used = 0;
    // Zones before the first data zone hold the filesystem's own tables and are left out of both
    // figures: with 360 zones and the first data zone at 16, the total is 344.
    for (std::uint32_t z = image.s_firstdatazone; z < image.zone_count; ++z)
        zones_used += image.zone_bit(z) ? 1 : 0;
    std::printf("  in use: %u of %u inodes, %u of %u data zones\n", inodes_used, image.ninodes,
                zones_used, image.zone_count - image.s_firstdatazone);

    std::printf("Root directory: ");
    describe_inode(image, image.inode(1));
    for (const auto& entry : image.root_entries)
        std::printf("  %5u  %s\n", entry.inode, entry.name.c_str());
    list_tree(image, argv[1]);
    // Inode 2 is taken as the bad-block file by its number alone; no directory entry is looked up.
    const MinixInode& bad = image.inode(2);
    if (bad.in_use()) {
        std::printf("Bad blocks (.badblocks): ");
        describe_inode(image, bad);
        std::printf("  blocks:");
        // The zones this file owns are themselves the bad blocks, so listing its data zones lists
        // them.
        for (std::uint32_t zone : bad.data_zones)
            std::printf(" %u", zone);
        std::printf("\n");
    } else {
        std::printf("Bad blocks: none\n");
    }
    // Judged as a whole tree: a filled image's files need not all hang from the root.
    const auto problems = sysforge::testing::judge_tree(image, argv[1]);
    if (problems.empty()) {
        std::printf("Consistency check: no problems found\n");
        return 0;
    }
    // Problems do not stop the report: everything above has been printed by now, and the status of
    // 1 tells a calling script.
    std::printf("Consistency check: %zu problem%s\n", problems.size(),
                problems.size() == 1 ? "" : "s");
    for (const auto& p : problems)
        std::printf("  %s\n", p.text.c_str());
    return 1;
}
