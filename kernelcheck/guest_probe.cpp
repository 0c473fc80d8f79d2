// SPDX-License-Identifier: GPL-2.0-or-later
// The device check's own hands inside the machine, independent of the
// programs under test: it reads a port's record as the driver gives it, saves
// and puts back a port's whole record, marks a place in qemu's command trace
// with an INQUIRY of a chosen length, runs a command as another user, and
// lists a mounted tree entry by entry for the host to compare with its source.
// Usage: guest_probe serial PATH | save PATH FILE | load PATH FILE | type PATH N
//        | state ID [PORT...] | restore | mark PATH N | as UID GID PROGRAM ARGS...
//        | rs485 PATH | rs485-off PATH | walk DIR TAG
// Built static: the machine has no C++ library of its own.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/serial.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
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

int open_port(const char* path) {
    int fd = ::open(path, O_RDWR | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        std::printf("open %s: %s\n", path, std::strerror(errno));
    return fd;
}

constexpr const char* UARTS[] = {"ttyS0", "ttyS1", "ttyS2", "ttyS3"};
constexpr const char* ADAPTERS[] = {"ttyUSB0", "ttyUSB1"};
constexpr const char* SYSFS_ATTRS[] = {
    "type",           "line",       "port",           "irq",         "flags",
    "xmit_fifo_size", "uartclk",    "custom_divisor", "close_delay", "closing_wait",
    "io_type",        "iomem_base", "iomem_reg_shift"};

struct Speed {
    speed_t code;
    unsigned rate;
};
constexpr Speed SPEEDS[] = {
    {B0, 0},           {B300, 300},       {B1200, 1200},    {B2400, 2400},   {B4800, 4800},
    {B9600, 9600},     {B19200, 19200},   {B38400, 38400},  {B57600, 57600}, {B115200, 115200},
    {B230400, 230400}, {B460800, 460800}, {B921600, 921600}};

std::string sysfs(const char* port, const char* attr) {
    std::string path = std::string("/sys/class/tty/") + port + "/" + attr;
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr)
        return "?";
    char line[128] = {};
    if (std::fgets(line, sizeof line, f) == nullptr)
        line[0] = '\0';
    std::fclose(f);
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// The record as the driver gives it, and the line's termios speed.
std::string adapter_fields(const char* path) {
    int fd = ::open(path, O_RDWR | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return std::string("open=") + std::strerror(errno);
    serial_struct s{};
    termios t{};
    if (::ioctl(fd, TIOCGSERIAL, &s) < 0 || ::tcgetattr(fd, &t) < 0) {
        ::close(fd);
        return std::string("ioctl=") + std::strerror(errno);
    }
    ::close(fd);
    long rate = -1;
    for (const Speed& speed : SPEEDS)
        if (speed.code == ::cfgetospeed(&t))
            rate = speed.rate;
    char text[512];
    std::snprintf(text, sizeof text,
                  "type=%d line=%d port=0x%x irq=%d flags=0x%x xmit_fifo_size=%d "
                  "custom_divisor=%d baud_base=%d close_delay=%u closing_wait=%u io_type=%u "
                  "speed=%ld",
                  s.type, s.line, s.port, s.irq, s.flags, s.xmit_fifo_size, s.custom_divisor,
                  s.baud_base, static_cast<unsigned>(s.close_delay),
                  static_cast<unsigned>(s.closing_wait), static_cast<unsigned>(s.io_type), rate);
    return text;
}

int print_serial(const char* path) {
    std::printf("%s\n", adapter_fields(path).c_str());
    return 0;
}

void print_sysfs_state(const char* id, const char* port) {
    std::string line = std::string("KC STATE ") + id + " " + port;
    for (const char* attr : SYSFS_ATTRS)
        line += std::string(" ") + attr + "=" + sysfs(port, attr);
    std::printf("%s\n", line.c_str());
}

// The ports named, through sysfs alone.
int print_state_of(const char* id, int count, char** ports) {
    for (int i = 0; i < count; ++i)
        print_sysfs_state(id, ports[i]);
    return 0;
}

int print_state(const char* id) {
    for (const char* port : UARTS)
        print_sysfs_state(id, port);
    for (const char* adapter : ADAPTERS)
        std::printf("KC STATE %s %s %s\n", id, adapter,
                    adapter_fields((std::string("/dev/") + adapter).c_str()).c_str());
    return 0;
}

// The port's record, with the port left open; -1 when either fails.
int read_record(const char* path, serial_struct& s) {
    int fd = open_port(path);
    if (fd >= 0 && ::ioctl(fd, TIOCGSERIAL, &s) < 0) {
        std::printf("TIOCGSERIAL: %s\n", std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

int write_record(int fd, const char* path, const serial_struct& s) {
    int status = 0;
    if (::ioctl(fd, TIOCSSERIAL, &s) < 0) {
        std::printf("TIOCSSERIAL %s: %s\n", path, std::strerror(errno));
        status = 1;
    }
    ::close(fd);
    return status;
}

int save(const char* path, const char* file) {
    serial_struct s{};
    int fd = read_record(path, s);
    if (fd < 0)
        return 1;
    ::close(fd);
    FILE* out = std::fopen(file, "wb");
    if (out == nullptr || std::fwrite(&s, sizeof s, 1, out) != 1 || std::fclose(out) != 0) {
        std::printf("cannot write %s\n", file);
        return 1;
    }
    return 0;
}

int load(const char* path, const char* file) {
    serial_struct s{};
    FILE* in = std::fopen(file, "rb");
    if (in == nullptr || std::fread(&s, sizeof s, 1, in) != 1) {
        std::printf("cannot read %s\n", file);
        return 1;
    }
    std::fclose(in);
    int fd = open_port(path);
    return fd < 0 ? 1 : write_record(fd, path, s);
}

// The port's RS-485 record, its fields read at the kernel's offsets (the
// addresses are the first bytes of the padding older headers leave unnamed).
int print_rs485(const char* path) {
    int fd = open_port(path);
    if (fd < 0)
        return 1;
    unsigned char bytes[sizeof(serial_rs485)] = {};
    if (::ioctl(fd, TIOCGRS485, bytes) < 0) {
        std::printf("TIOCGRS485: %s\n", std::strerror(errno));
        ::close(fd);
        return 1;
    }
    ::close(fd);
    std::uint32_t flags, before, after;
    std::memcpy(&flags, bytes, 4);
    std::memcpy(&before, bytes + 4, 4);
    std::memcpy(&after, bytes + 8, 4);
    std::printf(
        "flags=0x%x delay_rts_before_send=%u delay_rts_after_send=%u addr_recv=%u "
        "addr_dest=%u\n",
        flags, before, after, static_cast<unsigned>(bytes[12]), static_cast<unsigned>(bytes[13]));
    return 0;
}

// RS-485 off: the serial core then keeps a record of zeros.
int rs485_off(const char* path) {
    int fd = open_port(path);
    if (fd < 0)
        return 1;
    serial_rs485 off{};
    int status = 0;
    if (::ioctl(fd, TIOCSRS485, &off) < 0) {
        std::printf("TIOCSRS485 %s: %s\n", path, std::strerror(errno));
        status = 1;
    }
    ::close(fd);
    return status;
}

// A UART type of the check's choosing, past what the programs can name.
int set_type(const char* path, int type) {
    serial_struct s{};
    int fd = read_record(path, s);
    if (fd < 0)
        return 1;
    s.type = type;
    return write_record(fd, path, s);
}

// Every port back as saved at boot, the adapters at 9600 baud again; the
// empty slot first, since a case may have moved it onto another port's place.
int restore_all() {
    int status = 0;
    for (const char* port : {"ttyS3", "ttyS1", "ttyS2", "ttyUSB0", "ttyUSB1"}) {
        std::string path = std::string("/dev/") + port;
        if (load(path.c_str(), (std::string("/tmp/base-") + port).c_str()) != 0)
            status = 1;
    }
    for (const char* adapter : ADAPTERS) {
        int fd = ::open((std::string("/dev/") + adapter).c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY);
        termios t{};
        if (fd < 0 || ::tcgetattr(fd, &t) < 0 || ::cfsetspeed(&t, B9600) < 0 ||
            ::tcsetattr(fd, TCSANOW, &t) < 0) {
            std::printf("9600 baud on %s: %s\n", adapter, std::strerror(errno));
            status = 1;
        }
        if (fd >= 0)
            ::close(fd);
    }
    return status;
}

// The allocation length is the mark: qemu's trace shows the command block.
int mark(const char* path, unsigned length) {
    int fd = ::open(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        std::printf("open %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    static unsigned char buffer[65535];
    unsigned char sense[32];
    unsigned char cdb[6] = {0x12,
                            0,
                            0,
                            static_cast<unsigned char>(length >> 8),
                            static_cast<unsigned char>(length & 0xff),
                            0};
    sg_io_hdr h{};
    h.interface_id = 'S';
    h.cmd_len = sizeof cdb;
    h.cmdp = cdb;
    h.dxfer_direction = SG_DXFER_FROM_DEV;
    h.dxferp = buffer;
    h.dxfer_len = length;
    h.sbp = sense;
    h.mx_sb_len = sizeof sense;
    h.timeout = 20000;
    if (::ioctl(fd, SG_IO, &h) < 0) {
        std::printf("SG_IO: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}

int run_as(const char* uid, const char* gid, char** argv) {
    auto u = static_cast<uid_t>(std::atoi(uid));
    auto g = static_cast<gid_t>(std::atoi(gid));
    if (::setgroups(0, nullptr) != 0 || ::setgid(g) != 0 || ::setuid(u) != 0) {
        std::perror("guest_probe: dropping privileges");
        return 126;
    }
    ::execv(argv[0], argv);
    std::perror(argv[0]);
    return 127;
}

// CRC-32 (zlib's): the host computes the same over the source's bytes.
std::uint32_t crc32(std::uint32_t crc, const unsigned char* p, std::size_t n) {
    static const auto table = [] {
        struct {
            std::uint32_t entry[256];
        } t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
            t.entry[i] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (std::size_t i = 0; i < n; ++i)
        crc = table.entry[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

std::uint32_t file_crc(int fd) {
    unsigned char buffer[65536];
    std::uint32_t crc = 0;
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        crc = crc32(crc, buffer, static_cast<std::size_t>(n));
    return crc;
}

// One line per entry below root, in byte order of the paths: what the driver
// gives for it, and a hash of a file's bytes or a link's text.
int walk(const std::string& root, const std::string& below, const char* tag) {
    const std::string folder = below.empty() ? root : root + "/" + below;
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) {
        std::printf("%s ERROR %s %s\n", tag, below.c_str(), std::strerror(errno));
        return 1;
    }
    std::vector<std::string> names;
    while (const struct dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    ::closedir(d);
    std::sort(names.begin(), names.end());
    int status = 0;
    for (const std::string& name : names) {
        const std::string path = below.empty() ? name : below + "/" + name;
        const std::string full = root + "/" + path;
        struct stat st {};
        if (::lstat(full.c_str(), &st) != 0) {
            std::printf("%s ERROR %s %s\n", tag, path.c_str(), std::strerror(errno));
            status = 1;
            continue;
        }
        std::uint32_t hash = 0;
        if (S_ISREG(st.st_mode)) {
            int fd = ::open(full.c_str(), O_RDONLY);
            hash = fd < 0 ? 0 : file_crc(fd);
            if (fd >= 0)
                ::close(fd);
        } else if (S_ISLNK(st.st_mode)) {
            char text[4096];
            ssize_t n = ::readlink(full.c_str(), text, sizeof text);
            hash = crc32(0, reinterpret_cast<const unsigned char*>(text),
                         n < 0 ? 0 : static_cast<std::size_t>(n));
        }
        std::printf("%s %s %o %u %u %lld %lld %lld %lld %lu %lu %u:%u %08x\n", tag, path.c_str(),
                    static_cast<unsigned>(st.st_mode), static_cast<unsigned>(st.st_uid),
                    static_cast<unsigned>(st.st_gid), static_cast<long long>(st.st_size),
                    static_cast<long long>(st.st_atime), static_cast<long long>(st.st_mtime),
                    static_cast<long long>(st.st_ctime), static_cast<unsigned long>(st.st_nlink),
                    static_cast<unsigned long>(st.st_ino), major(st.st_rdev), minor(st.st_rdev),
                    static_cast<unsigned>(hash));
        if (S_ISDIR(st.st_mode))
            status |= walk(root, path, tag);
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "walk") == 0)
        return walk(argv[2], "", argv[3]);
    if (argc == 3 && std::strcmp(argv[1], "serial") == 0)
        return print_serial(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "save") == 0)
        return save(argv[2], argv[3]);
    if (argc == 4 && std::strcmp(argv[1], "load") == 0)
        return load(argv[2], argv[3]);
    if (argc == 3 && std::strcmp(argv[1], "state") == 0)
        return print_state(argv[2]);
    if (argc > 3 && std::strcmp(argv[1], "state") == 0)
        return print_state_of(argv[2], argc - 3, argv + 3);
    if (argc == 4 && std::strcmp(argv[1], "type") == 0)
        return set_type(argv[2], std::atoi(argv[3]));
    if (argc == 2 && std::strcmp(argv[1], "restore") == 0)
        return restore_all();
    if (argc == 4 && std::strcmp(argv[1], "mark") == 0)
        return mark(argv[2], static_cast<unsigned>(std::atoi(argv[3])));
    if (argc == 3 && std::strcmp(argv[1], "rs485") == 0)
        return print_rs485(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "rs485-off") == 0)
        return rs485_off(argv[2]);
    if (argc >= 5 && std::strcmp(argv[1], "as") == 0)
        return run_as(argv[2], argv[3], argv + 4);
    std::fputs(
        "usage: guest_probe serial|save|load|type|state|restore|mark|as|rs485|rs485-off|"
        "walk ...\n",
        stderr);
    return 2;
}
