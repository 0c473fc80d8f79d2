// Makes the system calls named on its command line and prints what they gave,
// one line each: open PATH FLAGS | fstat | size | size64 | seek OFF | read N |
// write N | fsync | uname | mtab | ioctl REQUEST SIZE HEX (a buffer of SIZE bytes
// filled from HEX, then shown after the call) | ioctl0 REQUEST (no argument).
#include <fcntl.h>
#include <linux/fs.h>
#include <mntent.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    int fd = -1;
    for (int i = 1; i < argc; ++i) {
        std::string op = argv[i];
        if (op == "open") {
            std::string path = argv[++i];
            std::string how = argv[++i];
            int flags = how == "r" ? O_RDONLY : O_RDWR;
            if (how == "excl")
                flags |= O_EXCL;
            if (how == "serial")
                flags |= O_NONBLOCK | O_NOCTTY;
            fd = ::open(path.c_str(), flags);
            std::printf("open %s\n", fd >= 0 ? "ok" : std::strerror(errno));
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
            for (size_t b = 0; b < buf.size() && 2 * b + 1 < hex.size(); ++b)
                buf[b] = static_cast<unsigned char>(
                    std::strtoul(hex.substr(2 * b, 2).c_str(), nullptr, 16));
            int r = ::ioctl(fd, request, buf.data());
            std::printf("ioctl %s ", r == 0 ? "ok" : std::strerror(errno));
            for (unsigned char c : buf)
                std::printf("%02x", c);
            std::printf("\n");
        } else if (op == "ioctl0") {
            int r = ::ioctl(fd, std::strtoul(argv[++i], nullptr, 0), nullptr);
            std::printf("ioctl0 %s\n", r == 0 ? "ok" : std::strerror(errno));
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
    return 0;
}
