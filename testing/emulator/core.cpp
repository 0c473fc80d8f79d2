// SPDX-License-Identifier: GPL-2.0-or-later
// Configuration, descriptor bookkeeping and dispatch of the interposed calls.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <mntent.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "emulator.h"

namespace emu {

namespace {

// Stands between a program and libc so that chosen device paths are answered by models. The first
// call that needs the configuration loads it, building one Model per device line. Opening a path
// that leads to a model goes through that model, and the descriptor it returns is entered in
// fd_models. Later calls on that descriptor find the model there and go to its method, while
// unplayed descriptors go on to libc's own functions in emu::real. Closing clears the entry, so a
// reused number starts out unplayed. Requests for uname, mount tables and /sys/block are answered
// from the same configuration.
struct Config {
    std::string log_path;
    // Owns the models. fd_models and configured_devices() hand out plain pointers into this list,
    // so it must not lose entries after loading.
    std::vector<std::unique_ptr<Model>> models;
    // Kept apart from the text so that "uname release=" (an empty release) differs from no uname
    // line at all.
    bool has_release = false;
    std::string release;
    bool has_mtab = false;
    // "none": no mount table can be opened, neither /etc/mtab nor the
    // kernel's list; "missing": /etc/mtab is missing (a chroot), the kernel's
    // list is the real one.
    std::string mtab;
    // "loops none": the machine's block devices are not listed (/sys/block
    // reads as empty), so a test of an emulated device does not depend on
    // the loop devices other jobs hold.
    bool hide_block_devices = false;
};

// Never freed: calls that arrive while the process is shutting down still find their models.
Config* config = nullptr;
std::once_flag config_once;
// Set while a stat() opens the node for its answer: that open is not the
// program's, so it is not logged as one.
thread_local bool quiet = false;

constexpr int MAX_FD = 4096;
// Indexed by descriptor number, null for one that no model plays. The entries are atomic because
// threads may open, use and close descriptors at the same time.
std::array<std::atomic<Model*>, MAX_FD> fd_models{};

// RTLD_NEXT takes the definition that follows this library in the search order; a plain lookup
// could find the layer's own function and recurse. F is not checked against the symbol, so the
// caller must spell the signature exactly.
template <typename F>
F next(const char* name) {
    void* p = ::dlsym(RTLD_NEXT, name);
    if (p == nullptr) {
        std::fprintf(stderr, "sysforge emulation: no %s in libc\n", name);
        std::abort();
    }
    return reinterpret_cast<F>(p);
}

std::unique_ptr<Model> make_model(const DeviceConfig& conf) {
    if (conf.kind == "block")
        return make_block_model(conf);
    if (conf.kind == "serial")
        return make_serial_model(conf);
    if (conf.kind == "drive")
        return make_drive_model(conf);
    // config_error() aborts, so no return is needed here. A device line without kind= also ends
    // here, with an empty kind in the message.
    config_error("unknown device kind '" + conf.kind + "' for " + conf.path);
}

// Runs inside call_once, so nothing reached from here, model constructors included, may call cfg()
// or log_line(): entering the same once_flag again would hang. With no configuration named, the
// defaults stay and no device is played.
void load_config() {
    config = new Config;
    const char* path = std::getenv("SYSFORGE_EMULATION");
    if (path == nullptr || *path == '\0')
        return;
    std::optional<std::string> text = read_whole_file(path);
    if (!text)
        config_error(std::string("cannot open configuration ") + path);
    for (const std::string& line : split(*text, '\n')) {
        auto words = split_words(line);
        if (words.empty() || words[0][0] == '#')
            continue;
        std::map<std::string, std::string> params;
        for (size_t i = 1; i < words.size(); ++i) {
            // Only the first '=' splits, so a value may hold more of them: "fail=fa:host=7" gives
            // key "fail" and value "fa:host=7". A word without '=' adds no parameter, and a
            // repeated key keeps its last value.
            auto eq = words[i].find('=');
            if (eq != std::string::npos)
                params[words[i].substr(0, eq)] = words[i].substr(eq + 1);
        }
        if (words[0] == "log" && words.size() == 2) {
            config->log_path = words[1];
        } else if (words[0] == "uname") {
            // Must come before the next line, because params["release"] inserts the key when it is
            // absent and count() would then always find it.
            config->has_release = params.count("release") != 0;
            config->release = params["release"];
        } else if (words[0] == "loops" && words.size() == 2 && words[1] == "none") {
            config->hide_block_devices = true;
        } else if (words[0] == "mtab" && words.size() == 2) {
            config->has_mtab = true;
            config->mtab = words[1];
        } else if (words[0] == "device" && words.size() >= 3 && words[1][0] == '/') {
            DeviceConfig conf;
            conf.path = words[1];
            conf.kind = params["kind"];
            // The kind has chosen the model by now, so params keeps only the settings meant for
            // the model itself.
            params.erase("kind");
            conf.params = params;
            config->models.push_back(make_model(conf));
        } else {
            config_error("cannot read configuration line: " + line);
        }
    }
}

Config& cfg() {
    std::call_once(config_once, load_config);
    return *config;
}

// Compares the text exactly, without normalising the path. If two device lines name the same path,
// the first one wins.
Model* model_named(const std::string& path) {
    for (auto& m : cfg().models)
        if (m->conf().path == path)
            return m.get();
    return nullptr;
}

// A symbolic link to a played node leads to the node, as the kernel follows
// it (udev's by-id and by-path names are such links).
Model* model_for_path(int dirfd, const char* path, bool follow = true) {
    if (path == nullptr)
        return nullptr;
    // A name relative to some other directory descriptor is not resolved here and goes to libc.
    // One relative to the working directory can still reach a model through a link, since
    // configured paths start with '/'.
    if (path[0] != '/' && dirfd != AT_FDCWD)
        return nullptr;
    std::string hop = path;
    for (int links = 0;; ++links) {
        if (Model* m = model_named(hop))
            return m;
        // Forty links is also where Linux gives up, and the bound ends a loop of links that point
        // at each other.
        if (!follow || links == 40)
            return nullptr;
        char target[4096];
        // readlink() fails for anything that is not a link, which is how the search ends for
        // ordinary files. It adds no terminator, so the length n is what bounds the text.
        ssize_t n = ::readlink(hop.c_str(), target, sizeof target - 1);
        if (n <= 0)
            return nullptr;
        std::string text(target, static_cast<size_t>(n));
        auto slash = hop.rfind('/');
        // An absolute target replaces the whole name; a relative one is joined to the link's
        // folder: "/tmp/a/link" holding "node" becomes "/tmp/a/node".
        hop = text[0] == '/' || slash == std::string::npos ? text : hop.substr(0, slash + 1) + text;
    }
}

// A number outside the table counts as unplayed. That holds because emu_open() aborts before a
// model can get such a descriptor.
Model* model_for_fd(int fd) {
    if (fd < 0 || fd >= MAX_FD)
        return nullptr;
    return fd_models[static_cast<size_t>(fd)].load();
}

}  // namespace

std::string DeviceConfig::get(const std::string& key, const std::string& fallback) const {
    auto it = params.find(key);
    return it == params.end() ? fallback : it->second;
}

// An absent key gives the fallback, but a value that is present and does not parse stops the
// program, so a mistyped setting cannot pass as the default.
long long DeviceConfig::get_number(const std::string& key, long long fallback) const {
    auto it = params.find(key);
    if (it == params.end())
        return fallback;
    std::optional<long long> v = parse_signed(it->second, 0);
    if (!v)
        config_error(path + ": " + key + "=" + it->second + " is not a number");
    return *v;
}

// "11:0" splits into major 11 and minor 0. The fallback takes the same route, so it has to be well
// formed too.
dev_t DeviceConfig::get_device_number(const std::string& key, const std::string& fallback) const {
    std::string text = get(key, fallback);
    auto colon = text.find(':');
    std::optional<unsigned long long> major, minor;
    if (colon != std::string::npos) {
        major = parse_unsigned(text.substr(0, colon), 10);
        minor = parse_unsigned(text.substr(colon + 1), 10);
    }
    // Text without a colon leaves both halves unset and fails here. The upper bound keeps the
    // casts below from wrapping: 4294967296 would become 0.
    if (!major || !minor || *major > UINT32_MAX || *minor > UINT32_MAX)
        config_error(path + ": " + key + "=MAJ:MIN, not " + text);
    return makedev(static_cast<unsigned>(*major), static_cast<unsigned>(*minor));
}

int DeviceConfig::get_errno(const std::string& key, int fallback) const {
    auto it = params.find(key);
    if (it == params.end())
        return fallback;
    std::optional<int> e = parse_errno(it->second);
    if (!e)
        config_error(path + ": " + key + "=" + it->second + " is not an errno name or number");
    return *e;
}

// For an errno that is part of a longer value, where no key can fetch it: the drive model passes
// "EPERM" cut out of "fa:errno=EPERM".
int DeviceConfig::errno_value(const std::string& text) const {
    std::optional<int> e = parse_errno(text);
    if (!e)
        config_error(path + ": '" + text + "' is not an errno name or number");
    return *e;
}

int Model::fstat(int fd, struct stat* st) {
    return real::fstat(fd, st);
}
// Gets a descriptor from the model's own open() so that the model's fstat() can fill in the
// answer. The descriptor never enters fd_models, which is why the steps below call the model and
// emu::real directly.
int Model::stat_node(struct stat* st) {
    quiet = true;
    // O_NONBLOCK keeps the open from waiting on a device, and O_NOCTTY keeps a terminal from
    // becoming the controlling one: a stat() must have neither effect.
    int fd = open(O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    if (fd >= 0)
        closed(fd);
    quiet = false;
    // A model told to refuse opens still plays a node that exists, as the
    // kernel's stat() of a node opens nothing; its identity is then borrowed.
    if (fd < 0)
        fd = real::open("/dev/null", O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int r = fstat(fd, st);
    // close() may change errno, and the caller needs the one that a failing fstat() left.
    int saved = errno;
    real::close(fd);
    errno = saved;
    return r;
}
// ENOTTY is what the kernel gives for a request that a device does not know.
int Model::ioctl(int, unsigned long, void*) {
    errno = ENOTTY;
    return -1;
}
// This and the defaults below act on the real descriptor that the model's open() returned. For the
// drive model that is /dev/null, so a pread(), which it does not override, reads 0 bytes.
ssize_t Model::read(int fd, void* buf, size_t count) {
    return real::read(fd, buf, count);
}
ssize_t Model::write(int fd, const void* buf, size_t count) {
    return real::write(fd, buf, count);
}
off_t Model::lseek(int fd, off_t offset, int whence) {
    return real::lseek(fd, offset, whence);
}
ssize_t Model::pread(int fd, void* buf, size_t count, off_t offset) {
    return real::pread(fd, buf, count, offset);
}
ssize_t Model::pwrite(int fd, const void* buf, size_t count, off_t offset) {
    return real::pwrite(fd, buf, count, offset);
}
int Model::fsync(int fd) {
    return real::fsync(fd);
}
int Model::fadvise(int fd, off_t offset, off_t len, int advice) {
    return real::fadvise(fd, offset, len, advice);
}

// The pointers lead into the loaded models and stay valid for the life of the process, in the
// order of the device lines.
std::vector<const DeviceConfig*> configured_devices() {
    std::vector<const DeviceConfig*> devices;
    for (const auto& m : cfg().models)
        devices.push_back(&m->conf());
    return devices;
}

// Opens, appends and closes for each line, so several processes can share one log. It uses
// emu::real so that logging does not pass through the models, and a log that cannot be opened
// loses the line without failing the call.
void log_line(const std::string& line) {
    const std::string& path = cfg().log_path;
    if (path.empty() || quiet)
        return;
    // Models log after a call has failed and before they return, so the errno meant for the
    // program has to survive the logging.
    int saved = errno;
    int fd = real::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        std::string text = line + "\n";
        (void)!real::write(fd, text.data(), text.size());
        real::close(fd);
    }
    errno = saved;
}

// Never returns, and callers rely on it: they dereference their optional right after the check. It
// must not consult cfg(), since it also runs while the configuration is still loading.
void config_error(const std::string& what) {
    std::string text = "sysforge emulation: " + what + "\n";
    (void)!real::write(2, text.data(), text.size());
    std::abort();
}

// The 64-bit names: this layer is built with 64-bit off_t and struct stat,
// which on 32-bit processors only those names take.
namespace real {
// In each of these wrappers the static pointer is looked up on the first call and reused
// afterwards. The pointer type keeps the "..." because variadic functions may take their arguments
// differently on some processors. Passing mode every time does no harm, as open ignores it unless
// a file is to be created.
int open(const char* path, int flags, mode_t mode) {
    static auto f = next<int (*)(const char*, int, ...)>("open64");
    return f(path, flags, mode);
}
int openat(int dirfd, const char* path, int flags, mode_t mode) {
    static auto f = next<int (*)(int, const char*, int, ...)>("openat64");
    return f(dirfd, path, flags, mode);
}
int close(int fd) {
    static auto f = next<int (*)(int)>("close");
    return f(fd);
}
int fstat(int fd, struct stat* st) {
    static auto f = next<int (*)(int, struct stat*)>("fstat64");
    return f(fd, st);
}
int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
    static auto f = next<int (*)(int, const char*, struct stat*, int)>("fstatat64");
    return f(dirfd, path, st, flags);
}
int ioctl(int fd, unsigned long request, void* arg) {
    static auto f = next<int (*)(int, unsigned long, ...)>("ioctl");
    return f(fd, request, arg);
}
ssize_t read(int fd, void* buf, size_t count) {
    static auto f = next<ssize_t (*)(int, void*, size_t)>("read");
    return f(fd, buf, count);
}
ssize_t write(int fd, const void* buf, size_t count) {
    static auto f = next<ssize_t (*)(int, const void*, size_t)>("write");
    return f(fd, buf, count);
}
off_t lseek(int fd, off_t offset, int whence) {
    static auto f = next<off_t (*)(int, off_t, int)>("lseek64");
    return f(fd, offset, whence);
}
ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
    static auto f = next<ssize_t (*)(int, void*, size_t, off_t)>("pread64");
    return f(fd, buf, count, offset);
}
ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
    static auto f = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64");
    return f(fd, buf, count, offset);
}
int fsync(int fd) {
    static auto f = next<int (*)(int)>("fsync");
    return f(fd);
}
int fdatasync(int fd) {
    static auto f = next<int (*)(int)>("fdatasync");
    return f(fd);
}
// Unlike its neighbours, posix_fadvise returns the error number itself and does not set errno; a
// model that overrides fadvise() should answer the same way.
int fadvise(int fd, off_t offset, off_t len, int advice) {
    static auto f = next<int (*)(int, off_t, off_t, int)>("posix_fadvise64");
    return f(fd, offset, len, advice);
}
int uname(struct utsname* buf) {
    static auto f = next<int (*)(struct utsname*)>("uname");
    return f(buf);
}
FILE* setmntent(const char* file, const char* mode) {
    static auto f = next<FILE* (*)(const char*, const char*)>("setmntent");
    return f(file, mode);
}
DIR* opendir(const char* name) {
    static auto f = next<DIR* (*)(const char*)>("opendir");
    return f(name);
}
}  // namespace real

}  // namespace emu

using emu::Model;

extern "C" {

int emu_open(int dirfd, const char* path, int flags, mode_t mode) {
    // With O_NOFOLLOW a link to a played node is not followed and goes to libc, while the node's
    // own name still finds its model.
    Model* m = emu::model_for_path(dirfd, path, (flags & O_NOFOLLOW) == 0);
    if (m == nullptr)
        return emu::real::openat(dirfd, path, flags, mode);
    int fd = m->open(flags, mode);
    if (fd >= 0) {
        // Descriptor 4095 is the last that fits. A higher one would open as played while every
        // later call on it went past the model, so the run stops instead.
        if (fd >= emu::MAX_FD)
            emu::config_error("descriptor beyond the table");
        emu::fd_models[static_cast<size_t>(fd)].store(m);
    }
    return fd;
}

int emu_close(int fd) {
    Model* m = emu::model_for_fd(fd);
    if (m != nullptr) {
        m->closed(fd);
        // Has to precede the real close: once the kernel frees the number, another thread may open
        // a node under it, and clearing afterwards would wipe that new entry.
        emu::fd_models[static_cast<size_t>(fd)].store(nullptr);
        emu::log_line("close " + m->conf().path);
    }
    return emu::real::close(fd);
}

int emu_fstat(int fd, struct stat* st) {
    Model* m = emu::model_for_fd(fd);
    return m ? m->fstat(fd, st) : emu::real::fstat(fd, st);
}

namespace {
// With AT_EMPTY_PATH and an empty path the question is about dirfd itself, so the descriptor table
// answers; otherwise the path is looked up, following links unless the flags forbid it.
Model* played(int dirfd, const char* path, int flags) {
    return (flags & AT_EMPTY_PATH) && path != nullptr && *path == '\0'
               ? emu::model_for_fd(dirfd)
               : emu::model_for_path(dirfd, path, (flags & AT_SYMLINK_NOFOLLOW) == 0);
}
}  // namespace

int emu_is_played(int dirfd, const char* path, int flags) {
    return played(dirfd, path, flags) != nullptr;
}

// Goes to libc without looking for a model; whether one plays the path is a separate question for
// emu_is_played().
int emu_real_statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* stx) {
    static auto f = emu::next<int (*)(int, const char*, int, unsigned int, struct statx*)>("statx");
    return f(dirfd, path, flags, mask, stx);
}

// The node a model plays is no symbolic link, so lstat() answers as stat().
int emu_stat(int dirfd, const char* path, struct stat* st, int flags) {
    Model* m = played(dirfd, path, flags);
    if (m == nullptr)
        return emu::real::fstatat(dirfd, path, st, flags);
    // The descriptor is already open, so its model answers directly and stat_node() need not open
    // another. path cannot be null here, since played() finds no model for a null path.
    if ((flags & AT_EMPTY_PATH) && *path == '\0')
        return emu_fstat(dirfd, st);
    // Logs the name as the program gave it, which may be a link and not the configured path.
    emu::log_line(std::string((flags & AT_SYMLINK_NOFOLLOW) ? "lstat " : "stat ") + path);
    return m->stat_node(st);
}

int emu_ioctl(int fd, unsigned long request, void* arg) {
    Model* m = emu::model_for_fd(fd);
    return m ? m->ioctl(fd, request, arg) : emu::real::ioctl(fd, request, arg);
}

ssize_t emu_read(int fd, void* buf, size_t count) {
    Model* m = emu::model_for_fd(fd);
    return m ? m->read(fd, buf, count) : emu::real::read(fd, buf, count);
}

ssize_t emu_write(int fd, const void* buf, size_t count) {
    Model* m = emu::model_for_fd(fd);
    return m ? m->write(fd, buf, count) : emu::real::write(fd, buf, count);
}

off_t emu_lseek(int fd, off_t offset, int whence) {
    Model* m = emu::model_for_fd(fd);
    return m ? m->lseek(fd, offset, whence) : emu::real::lseek(fd, offset, whence);
}

ssize_t emu_pread(int fd, void* buf, size_t count, off_t offset) {
    Model* m = emu::model_for_fd(fd);
    return m ? m->pread(fd, buf, count, offset) : emu::real::pread(fd, buf, count, offset);
}

ssize_t emu_pwrite(int fd, const void* buf, size_t count, off_t offset) {
    Model* m = emu::model_for_fd(fd);
    return m ? m->pwrite(fd, buf, count, offset) : emu::real::pwrite(fd, buf, count, offset);
}

// A model has a single fsync(), which serves both calls; data_only matters only for descriptors
// that are not played.
int emu_fsync(int fd, int data_only) {
    Model* m = emu::model_for_fd(fd);
    if (m)
        return m->fsync(fd);
    return data_only ? emu::real::fdatasync(fd) : emu::real::fsync(fd);
}

int emu_fadvise(int fd, off_t offset, off_t len, int advice) {
    Model* m = emu::model_for_fd(fd);
    return m ? m->fadvise(fd, offset, len, advice) : emu::real::fadvise(fd, offset, len, advice);
}

int emu_uname(struct utsname* buf) {
    // The real call fills the whole structure first, so only the release differs from the
    // machine's own answer.
    int r = emu::real::uname(buf);
    auto& c = emu::cfg();
    if (r == 0 && c.has_release) {
        std::memset(buf->release, 0, sizeof buf->release);
        // Copying at most size - 1 bytes leaves the last zero from memset() as terminator. With
        // Linux's 65-byte field, a release of 70 characters is cut to 64.
        std::strncpy(buf->release, c.release.c_str(), sizeof buf->release - 1);
        emu::log_line("uname release=" + c.release);
    }
    return r;
}

FILE* emu_setmntent(const char* file, const char* mode) {
    auto& c = emu::cfg();
    if (c.has_mtab && file != nullptr && std::strcmp(file, "/etc/mtab") == 0) {
        emu::log_line("setmntent /etc/mtab -> " + c.mtab);
        if (c.mtab == "none" || c.mtab == "missing") {
            errno = ENOENT;
            return nullptr;
        }
        // Any other value is the path of a file that is read in place of /etc/mtab.
        return emu::real::setmntent(c.mtab.c_str(), mode);
    }
    // Only "none" hides the kernel's list as well; under "missing" this test fails and the real
    // list is opened below.
    if (c.has_mtab && c.mtab == "none" && file != nullptr &&
        std::strcmp(file, "/proc/self/mounts") == 0) {
        emu::log_line("setmntent /proc/self/mounts -> none");
        errno = ENOENT;
        return nullptr;
    }
    return emu::real::setmntent(file, mode);
}

DIR* emu_opendir(const char* name) {
    auto& c = emu::cfg();
    if (c.hide_block_devices && name != nullptr && std::strcmp(name, "/sys/block") == 0 &&
        !c.log_path.empty()) {
        // An empty folder beside the log stands for the listing.
        const std::string empty = c.log_path.substr(0, c.log_path.rfind('/') + 1) + "no-block";
        ::mkdir(empty.c_str(), 0700);
        // The mkdir() result is ignored because the folder may remain from an earlier call; if it
        // could not be made, opendir() fails and the program sees that error. Nothing may be put
        // in the folder, or it would be listed as a block device.
        return emu::real::opendir(empty.c_str());
    }
    return emu::real::opendir(name);
}

}  // extern "C"
