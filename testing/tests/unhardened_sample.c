/* SPDX-License-Identifier: GPL-2.0-or-later */
/* A program built without any of the hardening, for the hardening check to refuse. */
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
    char copy[64];
    strncpy(copy, argc > 1 ? argv[1] : "", sizeof copy - 1);
    copy[sizeof copy - 1] = '\0';
    printf("%s\n", copy);
    return 0;
}
