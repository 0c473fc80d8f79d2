// SPDX-License-Identifier: GPL-2.0-or-later
// The ways a run ends early: a fatal error, a failed call reported as the
// system words it, or the usage.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "volinit.h"

namespace volinit {

// Does not return, and callers rely on that: read_boot_loader, for one, goes on to use its
// descriptor with no further check. Callers that report errno read it in their arguments, before
// the calls made here can change it.
void fatal(const Settings& s, const char* format, ...) {
    // A failing run must not leave an image file grown to a size nobody asked for.
    put_back_size();
    report_output_error(s);
    // The program name goes in front and the newline behind, so a caller's format carries neither.
    std::fprintf(stderr, "%s: ", s.program_name);
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    // exit flushes stdout, so progress lines still buffered are not lost. Destructors of the
    // callers' local objects do not run; open descriptors, and the image lock held through one, go
    // with the process.
    std::exit(EXIT_FATAL);
}

// Call it straight after the failed call, while errno still holds its error. Unlike fatal, it does
// not put the image's size back, so it suits only failures that come before extend_image has grown
// the file.
void perror_exit(const char* what, int status) {
    std::perror(what);
    std::exit(status);
}

// For a mistake on the command line: goes to stderr and ends the run, whereas print_help writes to
// stdout and returns, leaving the exit status to its caller.
void print_usage(const Settings& s) {
    std::fprintf(stderr, "%s (%s)\n", s.program_name, VERSION);
    std::fprintf(stderr, _("Usage: %s [-c | -l filename] [-nXX] [-iXX] /dev/name [blocks]\n"),
                 s.program_name);
    std::exit(EXIT_USAGE);
}

void print_help(const Settings& s) {
    // The format has three %s, one for each program_name argument; a translation has to keep them
    // all.
    std::printf(_("Usage: %s [-c | -l filename] [-n 14|30] [-i inodes] [-v] [-d dir] [-U] "
                  "[-s loader]\n"
                  "              /dev/name [blocks]\n"
                  "       %s -3 [-B 1024|2048|4096] [-c | -l filename] [-i inodes] [-d dir] [-U]\n"
                  "              [-s loader] /dev/name [blocks]\n"
                  "       %s --help | -V | --version\n"),
                s.program_name, s.program_name, s.program_name);
    // Written with fputs, so a percent sign in this text would print as it stands. The options and
    // limits are spelled out by hand and must be kept in step with parse_command_line.
    std::fputs(_("Makes a MINIX filesystem on a block device or an image file. An image\n"
                 "file must exist (truncate -s SIZE FILE makes one); a shorter one is extended.\n"
                 "\n"
                 "Layout (version 1 by default: 1024-byte blocks, at most 65535 of them):\n"
                 "  -v             version 2: 32-bit block and file sizes\n"
                 "  -n 14|30       the longest file name, in versions 1 and 2 (default 30)\n"
                 "  -3             MINIX 3: 60-character names, 32-bit inode counts\n"
                 "  -B SIZE        with -3: blocks of 1024 (the default), 2048 or 4096 bytes\n"
                 "  -i INODES      room for this many inodes (default: one for every 3 blocks)\n"
                 "Contents (without -d the filesystem is empty):\n"
                 "  -d DIR         copy the tree DIR into it, with no mount and no root needed\n"
                 "  -U             every entry owned by user and group 0\n"
                 "  -s LOADER      LOADER's bytes, at most 1024, as the boot area\n"
                 "Bad blocks, which the filesystem never uses:\n"
                 "  -c             read-test every block of a block device first\n"
                 "  -l FILE        take the bad block numbers from FILE (decimal, one or more\n"
                 "                 to a line)\n"
                 "blocks           the size in blocks (of -B's size); default: the whole target\n"
                 "  --help         show this help and exit\n"
                 "  -V, --version  show the version and exit\n"
                 "\n"
                 "A mounted or busy target is refused; nothing is written before every check\n"
                 "has passed. SOURCE_DATE_EPOCH fixes the times stored.\n"
                 "Exit status: 0 done, 1 the target cannot be opened to measure it, 8 failed,\n"
                 "16 a mistake on the command line. See volinit(8).\n"),
               stdout);
}

}  // namespace volinit
