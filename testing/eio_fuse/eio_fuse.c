/* SPDX-License-Identifier: GPL-2.0-or-later */
/* A one-file FUSE filesystem for tests: it serves "/disk", the bytes of a
 * backing file, and answers EIO for every read that touches a chosen 1 KiB
 * block, the way a disk answers a request that covers an unreadable sector.
 * A loop device over "/disk" then gives the kernel's block layer real read
 * errors to pass up. A read that touches the hang block first waits.
 *
 *   eio_fuse -o backing=FILE,bad=40:77-79[,hang=B,hang_seconds=S] MOUNTPOINT -f -s
 *
 * Block lists use ':' between items, since ',' separates FUSE options. */
#define FUSE_USE_VERSION 31
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* Passes reads, writes and syncs of "/disk" to one descriptor on the backing file, but answers EIO
   when a read overlaps a range in bad_first and bad_last. main parses the options, fills that
   table and opens the backing file before fuse_main starts serving, so the handlers only read this
   shared state. They report failure as a negative errno, as FUSE expects. */
struct options {
    char* backing;
    char* bad;
    long hang;
    long hang_seconds;
};

/* fuse_opt_parse changes only the fields named in -o, so these are the defaults: a hang of -1
   matches no block, and a wait lasts 12 seconds. */
static struct options opts = {NULL, NULL, -1, 12};
static int backing_fd = -1;

#define MAX_RANGES 256
/* Entry i of both arrays forms one inclusive range of 1 KiB block numbers; only the first
   bad_count entries are valid. */
static uint64_t bad_first[MAX_RANGES], bad_last[MAX_RANGES];
static int bad_count = 0;

static const struct fuse_opt option_spec[] = {
    {"backing=%s", offsetof(struct options, backing), 0},
    {"bad=%s", offsetof(struct options, bad), 0},
    {"hang=%ld", offsetof(struct options, hang), 0},
    {"hang_seconds=%ld", offsetof(struct options, hang_seconds), 0},
    FUSE_OPT_END};

/* Appends to the table and returns -1 for a malformed item or a full table. "40:77-79" gives the
   ranges 40-40 and 77-79. Empty text adds nothing, and a trailing ':' is accepted. */
static int parse_bad(const char* text) {
    const char* p = text;
    while (*p != '\0') {
        char* end;
        if (bad_count == MAX_RANGES)
            return -1;
        uint64_t first = strtoull(p, &end, 10);
        uint64_t last = first;
        /* strtoull leaves end at the start when it finds no number, which is how a missing one is
           told from a real 0. */
        if (end == p)
            return -1;
        if (*end == '-') {
            p = end + 1;
            last = strtoull(p, &end, 10);
            if (end == p || last < first)
                return -1;
        }
        bad_first[bad_count] = first;
        bad_last[bad_count] = last;
        ++bad_count;
        if (*end == ':')
            ++end;
        else if (*end != '\0')
            return -1;
        p = end;
    }
    return 0;
}

static int disk_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    (void)fi;
    memset(st, 0, sizeof *st);
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (strcmp(path, "/disk") != 0)
        return -ENOENT;
    struct stat real;
    if (fstat(backing_fd, &real) != 0)
        return -errno;
    /* Type and mode are made up here, but the size is the backing file's current one, from which a
       loop device takes its capacity. */
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_size = real.st_size;
    st->st_blocks = real.st_blocks;
    return 0;
}

static int disk_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t offset,
                        struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
    (void)offset;
    (void)fi;
    (void)flags;
    if (strcmp(path, "/") != 0)
        return -ENOENT;
    /* An offset of 0 in each fill call tells libfuse that the whole listing comes in one go, so
       the incoming offset can be ignored. */
    fill(buf, ".", NULL, 0, 0);
    fill(buf, "..", NULL, 0, 0);
    fill(buf, "disk", NULL, 0, 0);
    return 0;
}

static int disk_open(const char* path, struct fuse_file_info* fi) {
    if (strcmp(path, "/disk") != 0)
        return -ENOENT;
    /* No page cache here: every read of the loop device reaches us. */
    fi->direct_io = 1;
    return 0;
}

static int disk_read(const char* path, char* buf, size_t size, off_t offset,
                     struct fuse_file_info* fi) {
    (void)path;
    (void)fi;
    /* Without this, size 0 at offset 0 would wrap in the subtraction below and seem to reach every
       block. */
    if (size == 0)
        return 0;
    /* First and last block touched, both inclusive. A read of 1024 bytes at offset 40448 gives 39
       and 40, so it fails if either is bad. */
    uint64_t first = (uint64_t)offset / 1024;
    uint64_t last = ((uint64_t)offset + size - 1) / 1024;
    if (opts.hang >= 0 && (uint64_t)opts.hang >= first && (uint64_t)opts.hang <= last) {
        struct timespec t = {opts.hang_seconds, 0};
        /* nanosleep stores the time left in t, so an interrupted wait resumes instead of starting
           over. */
        while (nanosleep(&t, &t) != 0) {
        }
    }
    /* Two inclusive ranges overlap when each starts no later than the other ends. One bad block
       fails the whole request, even if good blocks come before it. */
    for (int i = 0; i < bad_count; ++i)
        if (bad_first[i] <= last && bad_last[i] >= first)
            return -EIO;
    ssize_t n = pread(backing_fd, buf, size, offset);
    return n < 0 ? -errno : (int)n;
}

static int disk_write(const char* path, const char* buf, size_t size, off_t offset,
                      struct fuse_file_info* fi) {
    (void)path;
    (void)fi;
    /* Writes skip the bad ranges: a bad block takes new data but still fails when read. */
    ssize_t n = pwrite(backing_fd, buf, size, offset);
    return n < 0 ? -errno : (int)n;
}

static int disk_fsync(const char* path, int datasync, struct fuse_file_info* fi) {
    (void)path;
    (void)fi;
    return (datasync ? fdatasync(backing_fd) : fsync(backing_fd)) == 0 ? 0 : -errno;
}

static const struct fuse_operations operations = {
    .getattr = disk_getattr,
    .open = disk_open,
    .read = disk_read,
    .write = disk_write,
    .fsync = disk_fsync,
    .readdir = disk_readdir,
};

int main(int argc, char* argv[]) {
    struct fuse_args args = FUSE_ARGS_INIT(argc, argv);
    /* With no callback given, options not in option_spec, such as -f and the mount point, stay in
       args for fuse_main. */
    if (fuse_opt_parse(&args, &opts, option_spec, NULL) != 0)
        return 2;
    if (opts.backing == NULL) {
        fprintf(stderr, "eio_fuse: -o backing=FILE is required\n");
        return 2;
    }
    if (opts.bad != NULL && parse_bad(opts.bad) != 0) {
        fprintf(stderr, "eio_fuse: cannot read bad=%s\n", opts.bad);
        return 2;
    }
    /* Opened before fuse_main, which may change the working directory and so break a relative
       path. */
    backing_fd = open(opts.backing, O_RDWR | O_CLOEXEC);
    if (backing_fd < 0) {
        perror(opts.backing);
        return 2;
    }
    int r = fuse_main(args.argc, args.argv, &operations, NULL);
    fuse_opt_free_args(&args);
    return r;
}
