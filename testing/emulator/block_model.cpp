// SPDX-License-Identifier: GPL-2.0-or-later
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
//   bad_sectors=LIST  512-byte sectors that cannot be read, as bad_blocks: a read
//                     that reaches one returns the bytes before it (or fails)
//   flaky_blocks=LIST 1 KiB blocks that fail the first read that reaches them, as
//                     a bad block does, and read from then on (a marginal sector)
//   readahead_kb=N    the readahead window BLKRAGET reports (default 128)
//   cache_fails=A-B   1 KiB blocks that the device reads, but whose readahead
//                     fails, as one folio: the first buffered read that reaches
//                     them leaves the failed folio in the page cache, and it and
//                     every later buffered read stop at the folio as at a bad
//                     block, while a read through an O_DIRECT descriptor gets
//                     them; a POSIX_FADV_DONTNEED over the whole folio
//                     afterwards drops it
//   read_delay_ms=N   every read takes N milliseconds more
//   hang_blocks=LIST  a read that reaches one of these 1 KiB blocks takes
//                     hang_seconds=S (default 12) more: like a read in
//                     uninterruptible sleep, the calling thread takes no
//                     signal meanwhile
//   node=file         the node is the image file itself (fstat tells what it
//                     is), for faults of an image file target
//   write_delay_ms=N  every write takes N milliseconds more
//   log_reads=1       every read is logged with its offset, count and result
//   fadvise calls are logged and reach the image
//   fsync_errno=E     fsync and fdatasync fail with E (a write-back error)
//   write_fail=N      the Nth write call of the process (1 = the first) fails:
//   write_errno=E       with E (default EIO), writing nothing;
//   write_short=1       or instead it writes only half its bytes (at least 1 fewer)
//   seek_fail=N       the Nth lseek call of the process fails with EINVAL
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "emulator.h"

namespace emu {
namespace {

struct Range {
    std::uint64_t first, last;  // blocks, inclusive
};

// Unreadable bytes [first, end), and the unit they are named in for the log.
struct BadBytes {
    std::uint64_t first, end;
    const char* unit;
    std::uint64_t unit_size;
};

// Sleeps with every signal held off the calling thread, so a signal meant for
// the process goes to another thread or waits, as for a thread the kernel
// keeps in uninterruptible sleep.
void sleep_uninterruptibly(long long milliseconds) {
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    struct timespec left {
        static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000
    };
    while (nanosleep(&left, &left) != 0) {
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

const char* advice_name(int advice) {
    switch (advice) {
        case POSIX_FADV_NORMAL:
            return "NORMAL";
        case POSIX_FADV_RANDOM:
            return "RANDOM";
        case POSIX_FADV_SEQUENTIAL:
            return "SEQUENTIAL";
        case POSIX_FADV_WILLNEED:
            return "WILLNEED";
        case POSIX_FADV_DONTNEED:
            return "DONTNEED";
        case POSIX_FADV_NOREUSE:
            return "NOREUSE";
    }
    return "unknown";
}

std::vector<Range> parse_ranges(const DeviceConfig& conf, const std::string& key) {
    std::vector<Range> out;
    std::string text = conf.get(key);
    for (const std::string& item : split(text, ',')) {
        const auto dash = item.find('-');
        std::optional<unsigned long long> first = parse_unsigned(item.substr(0, dash), 10);
        std::optional<unsigned long long> last =
            dash == std::string::npos ? first : parse_unsigned(item.substr(dash + 1), 10);
        if (!first || !last || *last < *first)
            config_error(conf.path + ": bad " + key + " " + item);
        out.push_back({*first, *last});
    }
    return out;
}

class BlockModel : public Model {
  public:
    explicit BlockModel(const DeviceConfig& conf) : Model(conf) {
        if (!conf.has("image"))
            config_error(conf.path + ": a block device needs image=");
        rdev_ = conf.get_device_number("rdev", "7:99");
        for (const auto& r : parse_ranges(conf, "bad_blocks"))
            bad_.push_back({r.first * 1024, (r.last + 1) * 1024, "block", 1024});
        for (const auto& r : parse_ranges(conf, "bad_sectors"))
            bad_.push_back({r.first * 512, (r.last + 1) * 512, "sector", 512});
        delay_ms_ = conf.get_number("read_delay_ms", 0);
        hang_ = parse_ranges(conf, "hang_blocks");
        hang_ms_ = conf.get_number("hang_seconds", 12) * 1000;
        for (const auto& r : parse_ranges(conf, "cache_fails"))
            failed_folio_ = {r.first * 1024, (r.last + 1) * 1024};
        for (const auto& r : parse_ranges(conf, "flaky_blocks"))
            for (std::uint64_t b = r.first; b <= r.last; ++b)
                flaky_.push_back(b);
        log_reads_ = conf.get("log_reads") == "1";
        fail_whole_ = conf.get("bad_read", "short") == "fail";
    }

    int open(int flags, mode_t) override {
        if ((flags & O_EXCL) && conf_.get("busy") == "1") {
            log_line("open " + conf_.path + " O_EXCL -> EBUSY");
            errno = EBUSY;
            return -1;
        }
        int fd = real::open(conf_.get("image").c_str(), flags & ~(O_CREAT | O_EXCL | O_TRUNC), 0);
        if (fd < 0)
            return -1;
        if (size_ < 0) {
            struct stat st {};
            real::fstat(fd, &st);
            size_ = conf_.get_number("size", st.st_size);
        }
        log_line("open " + conf_.path + ((flags & O_ACCMODE) == O_RDONLY ? " r" : " rw") +
                 ((flags & O_EXCL) ? " excl" : "") + ((flags & O_DIRECT) ? " direct" : ""));
        if (flags & O_DIRECT)
            direct_fds_.push_back(fd);
        return fd;
    }

    int fstat(int fd, struct stat* st) override {
        if (real::fstat(fd, st) != 0)
            return -1;
        if (conf_.get("node") == "file")
            return 0;
        st->st_mode = S_IFBLK | 0660;
        st->st_rdev = rdev_;
        st->st_size = 0;
        st->st_blksize = 4096;
        return 0;
    }

    int ioctl(int, unsigned long request, void* arg) override {
        bool sizes = conf_.get("size_ioctls", "yes") != "no";
        if (request == BLKGETSIZE && sizes) {
            log_line("ioctl " + conf_.path + " BLKGETSIZE");
            *static_cast<unsigned long*>(arg) = static_cast<unsigned long>(size_ / 512);
            return 0;
        }
        if (request == BLKGETSIZE64 && sizes) {
            log_line("ioctl " + conf_.path + " BLKGETSIZE64");
            *static_cast<std::uint64_t*>(arg) = static_cast<std::uint64_t>(size_);
            return 0;
        }
        if (request == BLKSSZGET) {
            *static_cast<int*>(arg) = 512;
            return 0;
        }
        if (request == BLKRAGET) {
            *static_cast<long*>(arg) = static_cast<long>(conf_.get_number("readahead_kb", 128) * 2);
            return 0;
        }
        if (request == BLKFLSBUF) {
            log_line("ioctl " + conf_.path + " BLKFLSBUF");
            return 0;
        }
        log_line("ioctl " + conf_.path + " unknown " + std::to_string(request));
        errno = ENOTTY;
        return -1;
    }

    off_t lseek(int fd, off_t offset, int whence) override {
        if (++seeks_ == conf_.get_number("seek_fail", 0)) {
            log_line("lseek " + conf_.path + " offset=" + std::to_string(offset) + " -> error");
            errno = EINVAL;
            return -1;
        }
        if (conf_.get("node") == "file")
            return real::lseek(fd, offset, whence);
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
        ssize_t n = faulty_pread(fd, buf, count, offset);
        if (log_reads_)
            log_line("read " + conf_.path + " offset=" + std::to_string(offset) +
                     " count=" + std::to_string(count) + " -> " +
                     (n < 0 ? std::string("EIO") : std::to_string(n)));
        return n;
    }

    ssize_t faulty_pread(int fd, void* buf, size_t count, off_t offset) {
        if (delay_ms_ > 0)
            sleep_uninterruptibly(delay_ms_);
        if (offset >= size_)
            return 0;
        size_t want =
            static_cast<size_t>(std::min<off_t>(static_cast<off_t>(count), size_ - offset));
        const auto begin = static_cast<std::uint64_t>(offset);
        for (const auto& r : hang_) {
            if (want == 0 || r.last < begin / 1024 || r.first > (begin + want - 1) / 1024)
                continue;
            log_line("read " + conf_.path + " offset=" + std::to_string(offset) + " hangs");
            sleep_uninterruptibly(hang_ms_);
            break;
        }
        const bool direct =
            std::find(direct_fds_.begin(), direct_fds_.end(), fd) != direct_fds_.end();
        if (!direct) {
            auto& [first, end] = failed_folio_;
            if (first < end && end > begin && first < begin + want) {
                failed_folio_cached_ = true;
                const size_t good = first > begin ? static_cast<size_t>(first - begin) : 0;
                log_line("read " + conf_.path + " offset=" + std::to_string(offset) +
                         " failed folio at block " + std::to_string(first / 1024));
                if (good == 0) {
                    errno = EIO;
                    return -1;
                }
                want = std::min(want, good);
            }
        }
        for (auto it = flaky_.begin(); it != flaky_.end(); ++it) {
            const std::uint64_t bad = *it * 1024;
            if (bad + 1024 <= begin || bad >= begin + want)
                continue;
            flaky_.erase(it);
            const std::uint64_t first = std::max(bad, begin);
            const size_t good = static_cast<size_t>(first - begin);
            log_line("read " + conf_.path + " offset=" + std::to_string(offset) +
                     " count=" + std::to_string(count) + " fails once at block " +
                     std::to_string(first / 1024));
            if (fail_whole_ || good == 0) {
                errno = EIO;
                return -1;
            }
            want = good;
            break;
        }
        for (const auto& r : bad_) {
            if (r.end <= begin || r.first >= begin + want)
                continue;
            std::uint64_t bad = std::max(r.first, begin);
            size_t good = static_cast<size_t>(bad - begin);
            log_line("read " + conf_.path + " offset=" + std::to_string(offset) +
                     " count=" + std::to_string(count) + " bad " + r.unit + " " +
                     std::to_string(bad / r.unit_size));
            if (fail_whole_ || good == 0) {
                errno = EIO;
                return -1;
            }
            want = std::min(want, good);
        }
        return real::pread(fd, buf, want, offset);
    }

    void closed(int fd) override { std::erase(direct_fds_, fd); }

    int fadvise(int fd, off_t offset, off_t len, int advice) override {
        log_line("fadvise " + conf_.path + " offset=" + std::to_string(offset) +
                 " len=" + std::to_string(len) + " " + advice_name(advice));
        if (advice == POSIX_FADV_DONTNEED) {
            const auto from = static_cast<std::uint64_t>(offset);
            const std::uint64_t to = len == 0 ? UINT64_MAX : from + static_cast<std::uint64_t>(len);
            if (failed_folio_cached_ && failed_folio_.first >= from && failed_folio_.second <= to)
                failed_folio_ = {0, 0};
        }
        return real::fadvise(fd, offset, len, advice);
    }

    ssize_t write(int fd, const void* buf, size_t count) override {
        off_t pos = real::lseek(fd, 0, SEEK_CUR);
        ssize_t n = pwrite(fd, buf, count, pos);
        if (n > 0)
            real::lseek(fd, pos + n, SEEK_SET);
        return n;
    }

    ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) override {
        log_line("write " + conf_.path + " offset=" + std::to_string(offset) +
                 " count=" + std::to_string(count));
        if (long long ms = conf_.get_number("write_delay_ms", 0); ms > 0) {
            struct timespec left {
                static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000
            };
            while (nanosleep(&left, &left) != 0) {
            }
        }
        ++writes_;
        if (writes_ == conf_.get_number("write_fail", 0)) {
            if (conf_.get("write_short") == "1" && count > 0) {
                size_t part = count / 2;
                log_line("write " + conf_.path + " -> short " + std::to_string(part));
                if (part == 0)
                    return 0;
                return real::pwrite(fd, buf, part, offset);
            }
            int e = conf_.get_errno("write_errno", EIO);
            log_line("write " + conf_.path + " -> error");
            errno = e;
            return -1;
        }
        if (conf_.get("node") == "file")
            return real::pwrite(fd, buf, count, offset);
        if (offset >= size_ && count > 0) {
            errno = ENOSPC;
            return -1;
        }
        size_t n = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(count), size_ - offset));
        return real::pwrite(fd, buf, n, offset);
    }

    int fsync(int fd) override {
        int e = conf_.get_errno("fsync_errno", 0);
        log_line("fsync " + conf_.path + (e ? " -> error" : ""));
        if (e != 0) {
            errno = e;
            return -1;
        }
        return real::fsync(fd);
    }

  private:
    dev_t rdev_ = 0;
    off_t size_ = -1;
    std::vector<BadBytes> bad_;
    std::vector<std::uint64_t> flaky_;                            // blocks still to fail once
    std::pair<std::uint64_t, std::uint64_t> failed_folio_{0, 0};  // bytes [first, end)
    bool failed_folio_cached_ = false;
    std::vector<int> direct_fds_;
    bool fail_whole_ = false;
    long long delay_ms_ = 0;
    std::vector<Range> hang_;
    long long hang_ms_ = 0;
    bool log_reads_ = false;
    long long writes_ = 0;
    long long seeks_ = 0;
};

}  // namespace

std::unique_ptr<Model> make_block_model(const DeviceConfig& conf) {
    return std::make_unique<BlockModel>(conf);
}

}  // namespace emu
