/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The exported names. Each forwards to the dispatcher in core.cpp; the
 * optimiser and the fortified headers make the programs reach libc under
 * several names for one call, and each name must be caught. */
#define _GNU_SOURCE
/* Both the off_t names and the 64-bit ones are defined here, so the headers
 * must not rename the former to the latter. */
#undef _FILE_OFFSET_BITS
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <mntent.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <unistd.h>

/* Catches a program's calls to libc's open, close, stat, ioctl, read, write and related functions
   and hands them to one emu_ function per operation. Variants of a call differ only in how their
   arguments are prepared: path calls without a directory pass AT_FDCWD, variadic calls unpack
   their last argument, and plain off_t offsets widen to 64 bits on the way in. Results that hold
   sizes or offsets come back in 64 bits and pass through the _narrow helpers when the caller's
   types may be smaller. No state is kept here, and a failure's errno is left as the dispatcher set
   it. */
int emu_open(int dirfd, const char* path, int flags, mode_t mode);
/* These prototypes are written out by hand, and C linkage carries no parameter types, so a
   signature changed on one side only would still link and then pass wrong arguments. */
int emu_close(int fd);
/* The dispatcher works in 64-bit offsets and struct stat64 everywhere. */
int emu_fstat(int fd, struct stat64* st);
int emu_stat(int dirfd, const char* path, struct stat64* st, int flags);
int emu_is_played(int dirfd, const char* path, int flags);
int emu_real_statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* stx);
int emu_ioctl(int fd, unsigned long request, void* arg);
ssize_t emu_read(int fd, void* buf, size_t count);
ssize_t emu_write(int fd, const void* buf, size_t count);
off64_t emu_lseek(int fd, off64_t offset, int whence);
ssize_t emu_pread(int fd, void* buf, size_t count, off64_t offset);
ssize_t emu_pwrite(int fd, const void* buf, size_t count, off64_t offset);
/* data_only is 1 for fdatasync and 0 for fsync. */
int emu_fsync(int fd, int data_only);
int emu_fadvise(int fd, off64_t offset, off64_t len, int advice);
int emu_uname(struct utsname* buf);
FILE* emu_setmntent(const char* file, const char* mode);
DIR* emu_opendir(const char* name);

/* A caller built with a 32-bit off_t gets EOVERFLOW past its reach, as from libc. */
static int stat_from_stat64(struct stat* st, const struct stat64* st64) {
#if __OFF_T_MATCHES_OFF64_T
    /* The whole-record copy below is right only while both structs have one layout; the assertion
       stops the build if their sizes ever differ. */
    _Static_assert(sizeof(struct stat) == sizeof(struct stat64), "one stat layout");
    memcpy(st, st64, sizeof *st);
#else
    /* Here the layouts differ, so members are copied one at a time. Clearing first keeps padding
       and reserved members from carrying stack or heap leftovers to the caller. */
    memset(st, 0, sizeof *st);
    st->st_dev = st64->st_dev;
    st->st_ino = (ino_t)st64->st_ino;
    st->st_mode = st64->st_mode;
    st->st_nlink = st64->st_nlink;
    st->st_uid = st64->st_uid;
    st->st_gid = st64->st_gid;
    st->st_rdev = st64->st_rdev;
    st->st_size = (off_t)st64->st_size;
    st->st_blksize = st64->st_blksize;
    st->st_blocks = (blkcnt_t)st64->st_blocks;
    st->st_atim = st64->st_atim;
    st->st_mtim = st64->st_mtim;
    st->st_ctim = st64->st_ctim;
    /* Each narrowed member is compared with its 64-bit source, so a lost bit shows as a
       difference. With a 32-bit off_t, a size of 4294967296 narrows to 0 and a size of 3221225472
       to -1073741824; both give EOVERFLOW. The copies come first, so st is already overwritten
       when -1 is returned. */
    if (st->st_size != st64->st_size || st->st_ino != st64->st_ino || st->st_blocks != st64->st_blocks) {
        errno = EOVERFLOW;
        return -1;
    }
#endif
    return 0;
}

/* The answer goes into a local stat64 first, because the dispatcher writes the large record and
   the caller's struct stat may be smaller. If the dispatcher fails, st stays untouched. */
static int fstat_narrow(int fd, struct stat* st) {
    struct stat64 st64;
    if (emu_fstat(fd, &st64) != 0)
        return -1;
    return stat_from_stat64(st, &st64);
}

static int stat_narrow(int dirfd, const char* path, struct stat* st, int flags) {
    struct stat64 st64;
    if (emu_stat(dirfd, path, &st64, flags) != 0)
        return -1;
    return stat_from_stat64(st, &st64);
}

static off_t lseek_narrow(int fd, off_t offset, int whence) {
    off64_t r = emu_lseek(fd, offset, whence);
    /* A result of -1 survives the cast unchanged, so a failed seek falls through with its own
       errno. With a 32-bit off_t, position 2147483648 would turn into -2147483648, which differs
       and becomes EOVERFLOW. The test runs after the seek, and nothing here moves the position
       back. */
    if (r != (off_t)r) {
        errno = EOVERFLOW;
        return -1;
    }
    return (off_t)r;
}

static mode_t mode_arg(int flags, va_list ap) {
    return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
}

/* Once mode_arg has used va_arg on ap, its value here is indeterminate, so va_end is the only
   thing that may be done with it. */
#define OPEN_SHIM(name)                                   \
    int name(const char* path, int flags, ...) {          \
        va_list ap;                                       \
        va_start(ap, flags);                              \
        mode_t mode = mode_arg(flags, ap);                \
        va_end(ap);                                       \
        return emu_open(AT_FDCWD, path, flags, mode);     \
    }
OPEN_SHIM(open)
OPEN_SHIM(open64)

#define OPENAT_SHIM(name)                                        \
    int name(int dirfd, const char* path, int flags, ...) {      \
        va_list ap;                                              \
        va_start(ap, flags);                                     \
        mode_t mode = mode_arg(flags, ap);                       \
        va_end(ap);                                              \
        return emu_open(dirfd, path, flags, mode);               \
    }
OPENAT_SHIM(openat)
OPENAT_SHIM(openat64)

int __open_2(const char* path, int flags) { return emu_open(AT_FDCWD, path, flags, 0); }
/* Fortified headers call the _2 names for an open written without a mode, so there is no further
   argument to fetch and the mode is 0. */
int __open64_2(const char* path, int flags) { return emu_open(AT_FDCWD, path, flags, 0); }
int __openat_2(int dirfd, const char* path, int flags) { return emu_open(dirfd, path, flags, 0); }
int __openat64_2(int dirfd, const char* path, int flags) { return emu_open(dirfd, path, flags, 0); }

int close(int fd) { return emu_close(fd); }

int fstat(int fd, struct stat* st) { return fstat_narrow(fd, st); }
int fstat64(int fd, struct stat64* st) { return emu_fstat(fd, st); }
/* Older glibc headers turn stat calls into these __x names, with ver naming the record layout they
   were built for. It is ignored: the answer has the layout this library was compiled with. */
int __fxstat(int ver, int fd, struct stat* st) { (void)ver; return fstat_narrow(fd, st); }
int __fxstat64(int ver, int fd, struct stat64* st) { (void)ver; return emu_fstat(fd, st); }

#define NOFOLLOW AT_SYMLINK_NOFOLLOW
int stat(const char* path, struct stat* st) { return stat_narrow(AT_FDCWD, path, st, 0); }
int stat64(const char* path, struct stat64* st) { return emu_stat(AT_FDCWD, path, st, 0); }
int lstat(const char* path, struct stat* st) { return stat_narrow(AT_FDCWD, path, st, NOFOLLOW); }
int lstat64(const char* path, struct stat64* st) { return emu_stat(AT_FDCWD, path, st, NOFOLLOW); }
int fstatat(int dirfd, const char* path, struct stat* st, int flags) { return stat_narrow(dirfd, path, st, flags); }
int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) { return emu_stat(dirfd, path, st, flags); }
int __xstat(int ver, const char* path, struct stat* st) { (void)ver; return stat_narrow(AT_FDCWD, path, st, 0); }
int __xstat64(int ver, const char* path, struct stat64* st) { (void)ver; return emu_stat(AT_FDCWD, path, st, 0); }
int __lxstat(int ver, const char* path, struct stat* st) { (void)ver; return stat_narrow(AT_FDCWD, path, st, NOFOLLOW); }
int __lxstat64(int ver, const char* path, struct stat64* st) { (void)ver; return emu_stat(AT_FDCWD, path, st, NOFOLLOW); }
int __fxstatat(int ver, int dirfd, const char* path, struct stat* st, int flags) { (void)ver; return stat_narrow(dirfd, path, st, flags); }
int __fxstatat64(int ver, int dirfd, const char* path, struct stat64* st, int flags) { (void)ver; return emu_stat(dirfd, path, st, flags); }

/* What ls and stat(1) call: the same answer in statx's record. */
int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* stx) {
    struct stat64 st;
    /* This must be asked first. A real file's statx record can hold more than struct stat64 does,
       such as a birth time, and would lose it in the conversion below; the real call also honours
       the caller's mask. */
    if (!emu_is_played(dirfd, path, flags))
        return emu_real_statx(dirfd, path, flags, mask, stx);
    if (emu_stat(dirfd, path, &st, flags) != 0)
        return -1;
    /* Members with no source in stat64, such as the birth time and attributes, stay zero, and the
       mask set next does not claim them. */
    memset(stx, 0, sizeof *stx);
    stx->stx_mask = STATX_BASIC_STATS;
    stx->stx_blksize = (__u32)st.st_blksize;
    stx->stx_nlink = (__u32)st.st_nlink;
    stx->stx_uid = st.st_uid;
    stx->stx_gid = st.st_gid;
    /* The file type and permission bits fit in 16 bits: a character device with mode 0660 is octal
       020660. */
    stx->stx_mode = (__u16)st.st_mode;
    stx->stx_ino = st.st_ino;
    stx->stx_size = (__u64)st.st_size;
    stx->stx_blocks = (__u64)st.st_blocks;
    stx->stx_atime.tv_sec = st.st_atim.tv_sec;
    stx->stx_atime.tv_nsec = (__u32)st.st_atim.tv_nsec;
    stx->stx_mtime.tv_sec = st.st_mtim.tv_sec;
    stx->stx_mtime.tv_nsec = (__u32)st.st_mtim.tv_nsec;
    stx->stx_ctime.tv_sec = st.st_ctim.tv_sec;
    stx->stx_ctime.tv_nsec = (__u32)st.st_ctim.tv_nsec;
    /* statx has no combined device number, so it is split: 4:64 becomes major 4 and minor 64. */
    stx->stx_rdev_major = major(st.st_rdev);
    stx->stx_rdev_minor = minor(st.st_rdev);
    stx->stx_dev_major = major(st.st_dev);
    stx->stx_dev_minor = minor(st.st_dev);
    return 0;
}

int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    /* The argument is fetched as a pointer for every request, since nothing at this level knows
       which requests take one. For a request without an argument the value means nothing. */
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return emu_ioctl(fd, request, arg);
}

ssize_t read(int fd, void* buf, size_t count) { return emu_read(fd, buf, count); }
ssize_t __read_chk(int fd, void* buf, size_t count, size_t buflen) {
    (void)buflen;
    return emu_read(fd, buf, count);
}
ssize_t write(int fd, const void* buf, size_t count) { return emu_write(fd, buf, count); }
off_t lseek(int fd, off_t offset, int whence) { return lseek_narrow(fd, offset, whence); }
off64_t lseek64(int fd, off64_t offset, int whence) { return emu_lseek(fd, offset, whence); }
/* The offset widens with its sign, so a negative one stays negative. The result is a byte count,
   not a position, and needs no narrowing. */
ssize_t pread(int fd, void* buf, size_t count, off_t offset) { return emu_pread(fd, buf, count, offset); }
ssize_t pread64(int fd, void* buf, size_t count, off64_t offset) { return emu_pread(fd, buf, count, offset); }
ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) { return emu_pwrite(fd, buf, count, offset); }
ssize_t pwrite64(int fd, const void* buf, size_t count, off64_t offset) { return emu_pwrite(fd, buf, count, offset); }
int fsync(int fd) { return emu_fsync(fd, 0); }
int fdatasync(int fd) { return emu_fsync(fd, 1); }
/* posix_fadvise reports failure by returning the error number itself, not -1 with errno, so the
   dispatcher's result is returned as it stands. */
int posix_fadvise(int fd, off_t offset, off_t len, int advice) { return emu_fadvise(fd, offset, len, advice); }
int posix_fadvise64(int fd, off64_t offset, off64_t len, int advice) { return emu_fadvise(fd, offset, len, advice); }
int uname(struct utsname* buf) { return emu_uname(buf); }
/* glibc opens the file behind setmntent, and the directory behind opendir, through internal calls
   that do not reach the open defined above, so each needs an entry of its own. */
FILE* setmntent(const char* file, const char* mode) { return emu_setmntent(file, mode); }
DIR* opendir(const char* name) { return emu_opendir(name); }
