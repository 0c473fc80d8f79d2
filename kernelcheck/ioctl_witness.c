// SPDX-License-Identifier: GPL-2.0-or-later
// Preloaded into a program in the check machine, it writes the request number
// of every ioctl the program makes to the file KC_WITNESS names, then passes
// the call on: the witness that an old-kernel run really used the CD-ROM
// driver's packet ioctl and never SG_IO.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    const char* path = getenv("KC_WITNESS");
    if (path != NULL) {
        int out = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (out >= 0) {
            char line[32];
            int n = snprintf(line, sizeof line, "0x%lx\n", request);
            if (n > 0 && write(out, line, (size_t)n) < 0) {
                // Nothing to do: the call itself still goes through.
            }
            close(out);
        }
    }
    // dlsym's answer is an object pointer; copying its bytes is the
    // conversion POSIX allows for it.
    int (*next)(int, unsigned long, void*);
    void* found = dlsym(RTLD_NEXT, "ioctl");
    memcpy(&next, &found, sizeof next);
    return next(fd, request, arg);
}
