// A block device backed by an image file: its identity (block device, a chosen
// device number), the size ioctls, Linux's refusal to seek past the end, and
// injected faults.
//
// Parameters:
//   image=FILE        the backing file (required)
//   rdev=MAJ:MIN      device number (default 7:99)
//   size=BYTES        device size (default: the image's size when opened)
//   size_ioctls=no    BLKGETSIZE and BLKGETSIZE64 fail with ENOTTY
//   busy=1            an O_EXCL open fails with EBUSY (mounted or claimed)
//   bad_blocks=LIST   1 KiB blocks that cannot be read: "40,77-79"
//   bad_read=short    a read that reaches a bad block returns the bytes before it
//                     (the default, as a buffered read does; -1 EIO if none);
//                     "fail": the whole request fails with EIO
//   fsync_errno=E     fsync and fdatasync fail with E (a write-back error)
//   write_fail=N      the Nth write call of the process (1 = the first) fails:
//   write_errno=E       with E (default EIO), writing nothing;
//   write_short=1       or instead it writes only half its bytes (at least 1 fewer)
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "emulator.h"

namespace emu {
namespace {

struct Range {
    std::uint64_t first, last;  // blocks, inclusive
};

std::vector<Range> parse_ranges(const DeviceSpec& spec, const std::string& key) {
    std::vector<Range> out;
    std::string text = spec.get(key);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(',', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string item = text.substr(pos, end - pos);
        pos = end + 1;
        if (item.empty())
            continue;
        char* rest = nullptr;
        std::uint64_t first = std::strtoull(item.c_str(), &rest, 10);
        std::uint64_t last = first;
        if (*rest == '-')
            last = std::strtoull(rest + 1, &rest, 10);
        if (*rest != '\0' || last < first)
            config_error(spec.path + ": bad " + key + " " + item);
        out.push_back({first, last});
    }
    return out;
}

class BlockModel : public Model {
  public:
    explicit BlockModel(const DeviceSpec& spec) : Model(spec) {
        if (!spec.has("image"))
            config_error(spec.path + ": a block device needs image=");
        std::string rdev = spec.get("rdev", "7:99");
        auto colon = rdev.find(':');
        if (colon == std::string::npos)
            config_error(spec.path + ": rdev=MAJ:MIN");
        major_ = static_cast<unsigned>(std::strtoul(rdev.substr(0, colon).c_str(), nullptr, 10));
        minor_ = static_cast<unsigned>(std::strtoul(rdev.substr(colon + 1).c_str(), nullptr, 10));
        bad_ = parse_ranges(spec, "bad_blocks");
        fail_whole_ = spec.get("bad_read", "short") == "fail";
    }

    int open(int flags, mode_t) override {
        if ((flags & O_EXCL) && spec_.get("busy") == "1") {
            log_line("open " + spec_.path + " O_EXCL -> EBUSY");
            errno = EBUSY;
            return -1;
        }
        int fd = real::open(spec_.get("image").c_str(), flags & ~(O_CREAT | O_EXCL | O_TRUNC), 0);
        if (fd < 0)
            return -1;
        if (size_ < 0) {
            struct stat st {};
            real::fstat(fd, &st);
            size_ = spec_.get_number("size", st.st_size);
        }
        log_line("open " + spec_.path + ((flags & O_ACCMODE) == O_RDONLY ? " r" : " rw") +
                 ((flags & O_EXCL) ? " excl" : "") + ((flags & O_DIRECT) ? " direct" : ""));
        return fd;
    }

    int fstat(int fd, struct stat* st) override {
        if (real::fstat(fd, st) != 0)
            return -1;
        st->st_mode = S_IFBLK | 0660;
        st->st_rdev = makedev(major_, minor_);
        st->st_size = 0;
        st->st_blksize = 4096;
        return 0;
    }

    int ioctl(int, unsigned long request, void* arg) override {
        bool sizes = spec_.get("size_ioctls", "yes") != "no";
        if (request == BLKGETSIZE && sizes) {
            log_line("ioctl " + spec_.path + " BLKGETSIZE");
            *static_cast<unsigned long*>(arg) = static_cast<unsigned long>(size_ / 512);
            return 0;
        }
        if (request == BLKGETSIZE64 && sizes) {
            log_line("ioctl " + spec_.path + " BLKGETSIZE64");
            *static_cast<std::uint64_t*>(arg) = static_cast<std::uint64_t>(size_);
            return 0;
        }
        if (request == BLKSSZGET) {
            *static_cast<int*>(arg) = 512;
            return 0;
        }
        if (request == BLKFLSBUF) {
            log_line("ioctl " + spec_.path + " BLKFLSBUF");
            return 0;
        }
        log_line("ioctl " + spec_.path + " unknown " + std::to_string(request));
        errno = ENOTTY;
        return -1;
    }

    off_t lseek(int fd, off_t offset, int whence) override {
        off_t here = real::lseek(fd, 0, SEEK_CUR);
        off_t target = whence == SEEK_SET   ? offset
                       : whence == SEEK_CUR ? here + offset
                       : whence == SEEK_END ? size_ + offset
                                            : -1;
        // Linux refuses a position past the end of a block device.
        if (target < 0 || target > size_) {
            errno = EINVAL;
            return -1;
        }
        return real::lseek(fd, target, SEEK_SET);
    }

    ssize_t read(int fd, void* buf, size_t count) override {
        off_t pos = real::lseek(fd, 0, SEEK_CUR);
        ssize_t n = pread(fd, buf, count, pos);
        if (n > 0)
            real::lseek(fd, pos + n, SEEK_SET);
        return n;
    }

    ssize_t pread(int fd, void* buf, size_t count, off_t offset) override {
        if (offset >= size_)
            return 0;
        size_t want =
            static_cast<size_t>(std::min<off_t>(static_cast<off_t>(count), size_ - offset));
        std::uint64_t first = static_cast<std::uint64_t>(offset) / 1024;
        std::uint64_t last = (static_cast<std::uint64_t>(offset) + want - 1) / 1024;
        for (const auto& r : bad_) {
            if (r.last < first || r.first > last)
                continue;
            std::uint64_t bad = std::max(r.first, first);
            off_t good = static_cast<off_t>(bad * 1024) - offset;
            if (good < 0)
                good = 0;
            log_line("read " + spec_.path + " offset=" + std::to_string(offset) +
                     " count=" + std::to_string(count) + " bad block " + std::to_string(bad));
            if (fail_whole_ || good == 0) {
                errno = EIO;
                return -1;
            }
            want = std::min(want, static_cast<size_t>(good));
        }
        return real::pread(fd, buf, want, offset);
    }

    ssize_t write(int fd, const void* buf, size_t count) override {
        off_t pos = real::lseek(fd, 0, SEEK_CUR);
        ssize_t n = pwrite(fd, buf, count, pos);
        if (n > 0)
            real::lseek(fd, pos + n, SEEK_SET);
        return n;
    }

    ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) override {
        log_line("write " + spec_.path + " offset=" + std::to_string(offset) +
                 " count=" + std::to_string(count));
        ++writes_;
        if (writes_ == spec_.get_number("write_fail", 0)) {
            if (spec_.get("write_short") == "1" && count > 0) {
                size_t part = count / 2;
                log_line("write " + spec_.path + " -> short " + std::to_string(part));
                if (part == 0)
                    return 0;
                return real::pwrite(fd, buf, part, offset);
            }
            int e = spec_.get_errno("write_errno", EIO);
            log_line("write " + spec_.path + " -> error");
            errno = e;
            return -1;
        }
        if (offset >= size_ && count > 0) {
            errno = ENOSPC;
            return -1;
        }
        size_t n = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(count), size_ - offset));
        return real::pwrite(fd, buf, n, offset);
    }

    int fsync(int fd) override {
        int e = spec_.get_errno("fsync_errno", 0);
        log_line("fsync " + spec_.path + (e ? " -> error" : ""));
        if (e != 0) {
            errno = e;
            return -1;
        }
        return real::fsync(fd);
    }

  private:
    unsigned major_ = 7, minor_ = 99;
    off_t size_ = -1;
    std::vector<Range> bad_;
    bool fail_whole_ = false;
    long long writes_ = 0;
};

}  // namespace

std::unique_ptr<Model> make_block_model(const DeviceSpec& spec) {
    return std::make_unique<BlockModel>(spec);
}

}  // namespace emu
