// SPDX-License-Identifier: GPL-2.0-or-later
// The ways a run ends early: a fatal error, a failed call reported as the
// system words it, or the usage.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "volinit.h"

namespace volinit {

void fatal(const Settings& s, const char* format, ...) {
    // A failing run must not leave an image file grown to a size nobody asked for.
    put_back_size();
    report_output_error(s);
    std::fprintf(stderr, "%s: ", s.program_name);
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    std::exit(EXIT_FATAL);
}

void perror_exit(const char* what, int status) {
    std::perror(what);
    std::exit(status);
}

void print_usage(const Settings& s) {
    std::fprintf(stderr, "%s (%s)\n", s.program_name, VERSION);
    std::fprintf(stderr, _("Usage: %s [-c | -l filename] [-nXX] [-iXX] /dev/name [blocks]\n"),
                 s.program_name);
    std::exit(EXIT_USAGE);
}

}  // namespace volinit
