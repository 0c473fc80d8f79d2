// SPDX-License-Identifier: GPL-2.0-or-later
// Judges a MINIX image after the kernel has written to it: the project's
// reader checks the superblock, bitmaps and every inode's zones, and judges
// the whole directory tree, because the kernel's files need not hang from the
// root as a fresh image's do. Prints each problem; exits 1 when there is any.
#include <cstdio>
#include <string>

#include "minix_reader.h"

namespace {

int check(const std::string& path) {
    auto image = sysforge::testing::read_minix_image(path);
    if (!image.readable) {
        std::printf("%s: not readable: %s\n", path.c_str(),
                    sysforge::testing::describe_problems(image).c_str());
        return 1;
    }
    auto problems = sysforge::testing::judge_tree(image, path);
    for (const auto& p : problems)
        std::printf("%s: %s\n", path.c_str(), p.text.c_str());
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
