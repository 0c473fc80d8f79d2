// SPDX-License-Identifier: GPL-2.0-or-later
// The emulation layer: a preloaded library that plays the kernel for the
// device nodes a test names, so the real programs can be tested against
// hardware this machine does not have. Everything here is written from the
// kernel ABI and the device command formats, never from the programs' types.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// What every model shares.
#include "bytes.h"
#include "state_files.h"
#include "text.h"

namespace emu {

// One "device PATH kind=KIND key=value ..." line of the configuration.
struct DeviceConfig {
    std::string path;
    std::string kind;
    std::map<std::string, std::string> params;

    bool has(const std::string& key) const { return params.count(key) != 0; }
    std::string get(const std::string& key, const std::string& fallback = "") const;
    // Numbers in C notation (decimal, 0x hexadecimal, leading-0 octal); aborts on junk.
    long long get_number(const std::string& key, long long fallback) const;
    // A device number "MAJ:MIN" (the rdev= of every node model).
    dev_t get_device_number(const std::string& key, const std::string& fallback) const;
    // An errno value by name ("EIO", "ENOTTY", ...) or number.
    int get_errno(const std::string& key, int fallback) const;
    // The same, from a piece of a parameter the model took apart itself.
    int errno_value(const std::string& text) const;
};

// A kind of device. One object per configured path; it lives for the process.
// Each descriptor the program opens on the path is a real descriptor on
// whatever backs the model (an image, a state file), so the program's own
// close and dup keep working.
class Model {
  public:
    explicit Model(DeviceConfig conf) : conf_(std::move(conf)) {}
    virtual ~Model() = default;
    const DeviceConfig& conf() const { return conf_; }

    // Returns a real descriptor or -1 with errno set.
    virtual int open(int flags, mode_t mode) = 0;
    // Fills st for the emulated node (the default keeps what the backing file says).
    virtual int fstat(int fd, struct stat* st);
    // What stat() and lstat() of the path say: the node the model plays, with
    // the identity a descriptor opened on it would show through fstat.
    virtual int stat_node(struct stat* st);
    virtual int ioctl(int fd, unsigned long request, void* arg);
    virtual ssize_t read(int fd, void* buf, size_t count);
    virtual ssize_t write(int fd, const void* buf, size_t count);
    virtual off_t lseek(int fd, off_t offset, int whence);
    virtual ssize_t pread(int fd, void* buf, size_t count, off_t offset);
    virtual ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset);
    virtual int fsync(int fd);
    virtual int fadvise(int fd, off_t offset, off_t len, int advice);
    virtual void closed(int fd) { (void)fd; }

  protected:
    DeviceConfig conf_;
};

// Model factories; core.cpp maps kind names to them.
std::unique_ptr<Model> make_block_model(const DeviceConfig& conf);
std::unique_ptr<Model> make_serial_model(const DeviceConfig& conf);
std::unique_ptr<Model> make_drive_model(const DeviceConfig& conf);

// Every device of the configuration, for a model whose answers depend on the
// others (a serial port cannot claim another line's I/O region). Not for use
// while the configuration is being read.
std::vector<const DeviceConfig*> configured_devices();
// Appends one line to the call log (when the configuration names one).
void log_line(const std::string& line);
// Ends the process loudly: a configuration the test got wrong must not pass.
[[noreturn]] void config_error(const std::string& what);

// The functions the layer stands in front of, as libc has them.
namespace real {
int open(const char* path, int flags, mode_t mode);
int close(int fd);
int fstat(int fd, struct stat* st);
int fstatat(int dirfd, const char* path, struct stat* st, int flags);
int ioctl(int fd, unsigned long request, void* arg);
ssize_t read(int fd, void* buf, size_t count);
ssize_t write(int fd, const void* buf, size_t count);
off_t lseek(int fd, off_t offset, int whence);
ssize_t pread(int fd, void* buf, size_t count, off_t offset);
ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset);
int fsync(int fd);
int fdatasync(int fd);
int fadvise(int fd, off_t offset, off_t len, int advice);
}  // namespace real

}  // namespace emu
