// SPDX-License-Identifier: GPL-2.0-or-later
// Makes the system calls named on its command line and prints what they gave,
// one line each: open PATH FLAGS | fstat | size | size64 | seek OFF | read N |
// write N | fsync | uname | mtab | ioctl REQUEST SIZE HEX (a buffer of SIZE bytes
// filled from HEX, then shown after the call) | ioctl0 REQUEST (no argument) |
// sgio CDB DIR LEN | packet CDB DIR LEN | stat PATH (the node through every
// name of the stat family libc has, and whether it is the node an open gives)
// (CDB in hex without blanks, DIR none or read; the request records are
// filled from the kernel headers, the way any SCSI tool fills them).
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/fs.h>
#include <mntent.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Turns the words of the command line into system calls, made in order on one shared descriptor,
// and prints the results as text that a test can compare. main walks the words from left to right;
// an open sets the descriptor that the later operations use, while stat works from a path and
// opens a descriptor of its own. A call that fails prints its error text and the run goes on, so
// one command line can check a refusal and what follows it. The SCSI operations fill a request
// record from hex words and dump the sense and data buffers afterwards.
std::string hex(const unsigned char* p, size_t n) {
    std::string out;
    char two[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", p[i]);
        out += (i ? " " : "") + std::string(two);
    }
    return out;
}

// Takes two digits a byte, so "1200" gives 0x12 0x00; an odd last digit is dropped and empty text
// gives no bytes. A pair that holds no number makes stoul throw, which ends the probe.
std::vector<unsigned char> unhex(const std::string& text) {
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

void sgio(int fd, const std::string& cdb_hex, const std::string& dir, unsigned len, int iface) {
    auto cdb = unhex(cdb_hex);
    // The 0xee fill makes bytes that the call did not write stand out in the dump; the sense
    // buffer gets the same fill.
    std::vector<unsigned char> data(len, 0xee);
    unsigned char sense[64];
    std::memset(sense, 0xee, sizeof sense);
    sg_io_hdr h{};
    // 'S' marks the version 3 header of SG_IO; sgio_iface lets a test send a header with another
    // mark.
    h.interface_id = iface;
    h.dxfer_direction = dir == "read" ? SG_DXFER_FROM_DEV : SG_DXFER_NONE;
    h.cmd_len = static_cast<unsigned char>(cdb.size());
    h.mx_sb_len = sizeof sense;
    h.dxfer_len = len;
    h.dxferp = len ? data.data() : nullptr;
    h.cmdp = cdb.data();
    h.sbp = sense;
    // A return of 0 only means that the request was carried out; whether the SCSI command
    // succeeded is in the status fields printed below.
    int r = ::ioctl(fd, SG_IO, &h);
    if (r != 0) {
        std::printf("sgio %s\n", std::strerror(errno));
        return;
    }
    std::printf("sgio info=%u status=%u masked=%u host=%u driver=%u sb_len_wr=%u resid=%d\n",
                h.info, h.status, h.masked_status, h.host_status, h.driver_status, h.sb_len_wr,
                h.resid);
    // Sense is shown only as far as the call reports it written, but the data buffer is shown in
    // full, whatever resid says.
    std::printf("sense %s\n", hex(sense, h.sb_len_wr).c_str());
    std::printf("data %s\n", hex(data.data(), data.size()).c_str());
}

void packet(int fd, const std::string& cdb_hex, const std::string& dir, unsigned len) {
    auto cdb = unhex(cdb_hex);
    std::vector<unsigned char> data(len, 0xee);
    request_sense sense;
    std::memset(&sense, 0, sizeof sense);
    cdrom_generic_command c{};
    // c.cmd has a fixed size: a longer CDB is cut to it, and a shorter one is followed by the
    // zeros from c{}.
    std::memcpy(c.cmd, cdb.data(), std::min(cdb.size(), sizeof c.cmd));
    c.buffer = len ? data.data() : nullptr;
    c.buflen = len;
    c.sense = &sense;
    c.data_direction = dir == "read" ? CGC_DATA_READ : CGC_DATA_NONE;
    c.quiet = 1;
    int r = ::ioctl(fd, CDROM_SEND_PACKET, &c);
    // This and the two dumps are printed on failure too, since the sense data is what explains a
    // failed command.
    std::printf("packet %s buflen=%u stat=%d\n", r == 0 ? "ok" : std::strerror(errno), c.buflen,
                c.stat);
    std::printf("sense %s\n", hex(reinterpret_cast<unsigned char*>(&sense), 18).c_str());
    std::printf("data %s\n", hex(data.data(), data.size()).c_str());
}

const char* node_kind(mode_t mode) {
    return S_ISBLK(mode) ? "block" : S_ISCHR(mode) ? "char" : S_ISREG(mode) ? "file" : "other";
}

// One word per name: the kind and number it gave, or its error.
void stat_names(const char* path) {
    struct Answer {
        const char* name;
        int result;
        struct stat64 st;
    };
    std::vector<Answer> answers;
    auto add = [&](const char* name, auto call) {
        // The record starts zeroed, so fields that a call leaves alone read as 0.
        Answer a{name, 0, {}};
        a.result = call(&a.st);
        answers.push_back(a);
    };
    add("stat64", [&](struct stat64* st) { return ::stat64(path, st); });
    add("lstat64", [&](struct stat64* st) { return ::lstat64(path, st); });
    add("fstatat64", [&](struct stat64* st) { return ::fstatat64(AT_FDCWD, path, st, 0); });
    // statx has its own layout, so only the mode and the device number are carried over, the
    // latter packed from its two halves by makedev. st_dev and st_ino stay 0 in this answer.
    add("statx", [&](struct stat64* st) {
        struct statx x {};
        int r = ::statx(AT_FDCWD, path, 0, STATX_BASIC_STATS, &x);
        st->st_mode = x.stx_mode;
        st->st_rdev = makedev(x.stx_rdev_major, x.stx_rdev_minor);
        return r;
    });
    // The names of older libcs, which programs built against them still call.
    using XStat = int (*)(int, const char*, struct stat64*);
    using XStatAt = int (*)(int, int, const char*, struct stat64*, int);
    // Looked up at run time because newer glibc headers no longer declare these names. The default
    // search order finds a preloaded library's version before libc's, and a name found nowhere
    // answers ENOSYS.
    for (const char* name : {"__xstat64", "__lxstat64"}) {
        auto f = reinterpret_cast<XStat>(::dlsym(RTLD_DEFAULT, name));
        add(name, [&](struct stat64* st) { return f ? f(0, path, st) : (errno = ENOSYS, -1); });
    }
    auto at = reinterpret_cast<XStatAt>(::dlsym(RTLD_DEFAULT, "__fxstatat64"));
    // AT_SYMLINK_NOFOLLOW makes this name report a link itself, unlike the fstatat64 call above,
    // whose flags are 0.
    add("__fxstatat64", [&](struct stat64* st) {
        return at ? at(0, AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW) : (errno = ENOSYS, -1);
    });
#if __WORDSIZE == 64
    // Where off_t is 64 bits the plain names share the 64-bit layout.
    add("stat",
        [&](struct stat64* st) { return ::stat(path, reinterpret_cast<struct stat*>(st)); });
    add("lstat",
        [&](struct stat64* st) { return ::lstat(path, reinterpret_cast<struct stat*>(st)); });
    for (const char* name : {"__xstat", "__lxstat"}) {
        auto f = reinterpret_cast<XStat>(::dlsym(RTLD_DEFAULT, name));
        add(name, [&](struct stat64* st) { return f ? f(0, path, st) : (errno = ENOSYS, -1); });
    }
#endif
    std::string line = "stat";
    for (const Answer& a : answers) {
        line += std::string(" ") + a.name + "=";
        if (a.result != 0) {
            line += std::strerror(errno);
            continue;
        }
        line += std::string(node_kind(a.st.st_mode)) + ":" + std::to_string(major(a.st.st_rdev)) +
                ":" + std::to_string(minor(a.st.st_rdev));
    }
    std::printf("%s\n", line.c_str());
    // The identity the path shows must be the one of a descriptor opened on it,
    // or a program that checks the node before opening it refuses.
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    struct stat64 by_fd {};
    if (fd < 0 || ::fstat64(fd, &by_fd) != 0) {
        std::printf("identity %s\n", std::strerror(errno));
    } else {
        // The first answer must stay stat64's: it follows links as open does, and it fills in
        // st_dev and st_ino, which the statx answer lacks.
        const struct stat64& by_path = answers.front().st;
        std::printf("identity %s\n",
                    by_path.st_dev == by_fd.st_dev && by_path.st_ino == by_fd.st_ino &&
                            by_path.st_mode == by_fd.st_mode && by_path.st_rdev == by_fd.st_rdev
                        ? "same"
                        : "differs");
    }
    if (fd >= 0)
        ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    int fd = -1;
    for (int i = 1; i < argc; ++i) {
        std::string op = argv[i];
        if (op == "open") {
            // Operands are taken by stepping i, so the caller must supply all of them, in the
            // order the operation reads them.
            std::string path = argv[++i];
            std::string how = argv[++i];
            // Only r opens read-only; rw, excl and serial open for reading and writing, the last
            // two with extra flags.
            int flags = how == "r" ? O_RDONLY : O_RDWR;
            if (how == "excl")
                flags |= O_EXCL;
            if (how == "serial")
                flags |= O_NONBLOCK | O_NOCTTY;
            // The result replaces fd even on failure, so operations after a failed open work on -1
            // and report Bad file descriptor.
            fd = ::open(path.c_str(), flags);
            std::printf("open %s\n", fd >= 0 ? "ok" : std::strerror(errno));
        } else if (op == "stat") {
            stat_names(argv[++i]);
        } else if (op == "fstat") {
            struct stat st {};
            if (::fstat(fd, &st) != 0) {
                std::printf("fstat %s\n", std::strerror(errno));
                continue;
            }
            std::printf("fstat %s %u:%u\n",
                        S_ISBLK(st.st_mode)   ? "block"
                        : S_ISCHR(st.st_mode) ? "char"
                                              : "other",
                        major(st.st_rdev), minor(st.st_rdev));
        } else if (op == "size") {
            // BLKGETSIZE stores an unsigned long and BLKGETSIZE64 below a 64-bit count, so each
            // variable must have the width the kernel writes. Starting from 0 makes a failed call
            // print 0.
            unsigned long sectors = 0;
            int r = ::ioctl(fd, BLKGETSIZE, &sectors);
            std::printf("size %s %lu\n", r == 0 ? "ok" : std::strerror(errno), sectors);
        } else if (op == "size64") {
            std::uint64_t bytes = 0;
            int r = ::ioctl(fd, BLKGETSIZE64, &bytes);
            std::printf("size64 %s %llu\n", r == 0 ? "ok" : std::strerror(errno),
                        static_cast<unsigned long long>(bytes));
        } else if (op == "seek") {
            off_t r = ::lseek(fd, std::atoll(argv[++i]), SEEK_SET);
            std::printf("seek %s\n", r >= 0 ? std::to_string(r).c_str() : std::strerror(errno));
        } else if (op == "read") {
            std::vector<char> buf(static_cast<size_t>(std::atoi(argv[++i])));
            ssize_t r = ::read(fd, buf.data(), buf.size());
            std::printf("read %s\n", r >= 0 ? std::to_string(r).c_str() : std::strerror(errno));
        } else if (op == "write") {
            // The fixed letter lets a test tell written bytes from the image's own fill.
            std::vector<char> buf(static_cast<size_t>(std::atoi(argv[++i])), 'W');
            ssize_t r = ::write(fd, buf.data(), buf.size());
            std::printf("write %s\n", r >= 0 ? std::to_string(r).c_str() : std::strerror(errno));
        } else if (op == "fsync") {
            std::printf("fsync %s\n", ::fsync(fd) == 0 ? "ok" : std::strerror(errno));
        } else if (op == "close") {
            std::printf("close %s\n", ::close(fd) == 0 ? "ok" : std::strerror(errno));
        } else if (op == "ioctl") {
            unsigned long request = std::strtoul(argv[++i], nullptr, 0);
            std::vector<unsigned char> buf(static_cast<size_t>(std::atoi(argv[++i])), 0);
            std::string hex = argv[++i];
            // Stops at the end of either: with SIZE 4 and HEX 0102 the buffer is 01 02 00 00, and
            // an empty HEX leaves it all zero.
            for (size_t b = 0; b < buf.size() && 2 * b + 1 < hex.size(); ++b)
                buf[b] = static_cast<unsigned char>(
                    std::strtoul(hex.substr(2 * b, 2).c_str(), nullptr, 16));
            int r = ::ioctl(fd, request, buf.data());
            std::printf("ioctl %s ", r == 0 ? "ok" : std::strerror(errno));
            // The buffer is shown on failure too, so a test can see whether a refused call altered
            // it.
            for (unsigned char c : buf)
                std::printf("%02x", c);
            std::printf("\n");
        } else if (op == "ioctl0") {
            int r = ::ioctl(fd, std::strtoul(argv[++i], nullptr, 0), nullptr);
            std::printf("ioctl0 %s\n", r == 0 ? "ok" : std::strerror(errno));
        } else if (op == "sgio" || op == "sgio_iface") {
            int iface = op == "sgio" ? 'S' : std::atoi(argv[++i]);
            // The two initialisers run from left to right, so the CDB is read before the
            // direction.
            std::string cdb = argv[++i], dir = argv[++i];
            sgio(fd, cdb, dir, static_cast<unsigned>(std::atoi(argv[++i])), iface);
        } else if (op == "packet") {
            std::string cdb = argv[++i], dir = argv[++i];
            packet(fd, cdb, dir, static_cast<unsigned>(std::atoi(argv[++i])));
        } else if (op == "uname") {
            struct utsname u {};
            ::uname(&u);
            std::printf("uname %s\n", u.release);
        } else if (op == "mtab") {
            FILE* f = ::setmntent("/etc/mtab", "r");
            if (f == nullptr) {
                std::printf("mtab %s\n", std::strerror(errno));
                continue;
            }
            int n = 0;
            while (::getmntent(f) != nullptr)
                ++n;
            ::endmntent(f);
            std::printf("mtab %d entries\n", n);
        }
    }
    // Failed calls do not change the status: tests read them from the text, and any other ending
    // means that something stopped the probe early.
    return 0;
}
