// SPDX-License-Identifier: GPL-2.0-or-later
#include "process.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/loop.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace sysforge::testing {

namespace {

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "test support: %s: %s\n", what.c_str(), std::strerror(errno));
    std::abort();
}

std::vector<std::string> build_environment(const ProcessOptions& options) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos)
            env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    env.erase("LANGUAGE");
    env["LC_ALL"] = "C";
    env["TZ"] = "UTC";
    for (const auto& name : options.unset_env)
        env.erase(name);
    for (const auto& [k, v] : options.env)
        env[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : env)
        out.push_back(k + "=" + v);
    return out;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

void close_on_exec(int fd) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// The first bytes of an ELF file that say which processor it is for: class,
// byte order and machine.
std::string elf_identity(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    char header[20];
    ssize_t n = ::read(fd, header, sizeof header);
    ::close(fd);
    if (n != static_cast<ssize_t>(sizeof header) || std::memcmp(header, "\177ELF", 4) != 0)
        return "";
    return std::string(header + 4, 2) + std::string(header + 18, 2);
}

// In a cross build the tests themselves run under qemu-user, whose execve
// hands a program to the kernel, which cannot start one built for another
// processor: such a program is started through the emulator the build names.
// The preloaded library is meant for the program, not for the emulator, so
// it travels as the emulator's -E setting. argv holds argv[0].
void wrap_in_emulator(std::string& program, std::vector<std::string>& argv,
                      std::vector<std::string>& env) {
    static const std::vector<std::string> emulator = [] {
        std::vector<std::string> words;
        std::istringstream in(SYSFORGE_TARGET_EMULATOR);
        for (std::string w; in >> w;)
            words.push_back(w);
        return words;
    }();
    static const std::string own = elf_identity("/proc/self/exe");
    if (emulator.empty() || own.empty() || elf_identity(program) != own)
        return;
    std::vector<std::string> wrapped = emulator;
    wrapped.insert(wrapped.end(), {"-0", argv[0]});
    for (auto it = env.begin(); it != env.end();) {
        if (it->rfind("LD_PRELOAD=", 0) == 0) {
            wrapped.insert(wrapped.end(), {"-E", *it});
            it = env.erase(it);
        } else {
            ++it;
        }
    }
    wrapped.push_back(program);
    wrapped.insert(wrapped.end(), argv.begin() + 1, argv.end());
    program = emulator.front();
    argv = std::move(wrapped);
}

}  // namespace

ProcessResult run_process(const ProcessOptions& options) {
    std::string program = options.program;
    std::vector<std::string> argv = options.argv;
    if (argv.empty())
        argv.push_back(options.program);
    std::vector<std::string> envs = build_environment(options);
    wrap_in_emulator(program, argv, envs);
    std::vector<char*> argvp = pointers(argv);
    std::vector<char*> envp = pointers(envs);

    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0)
        die("pipe");
    int pty_master = -1, pty_slave = -1;
    if (options.pty) {
        pty_master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (pty_master < 0 || ::grantpt(pty_master) != 0 || ::unlockpt(pty_master) != 0)
            die("posix_openpt");
        pty_slave = ::open(::ptsname(pty_master), O_RDWR | O_NOCTTY);
        if (pty_slave < 0)
            die("open pty slave");
    }

    pid_t pid = ::fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        ::setpgid(0, 0);
        ::dup2(in_pipe[0], 0);
        ::dup2(options.pty ? pty_slave : out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1],
                       pty_master, pty_slave})
            if (fd > 2)
                ::close(fd);
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0)
            _exit(126);
        if (options.gid) {
            gid_t g = *options.gid;
            if (::setgroups(1, &g) != 0 || ::setgid(g) != 0)
                _exit(126);
        }
        if (options.uid && ::setuid(*options.uid) != 0)
            _exit(126);
        ::execve(program.c_str(), argvp.data(), envp.data());
        _exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (options.pty) {
        ::close(pty_slave);
        ::close(out_pipe[0]);
    }
    int out_fd = options.pty ? pty_master : out_pipe[0];
    close_on_exec(out_fd);
    close_on_exec(err_pipe[0]);

    // Feed standard input from a thread so a large input cannot dead-lock with the outputs.
    std::string input = options.input;
    int in_fd = in_pipe[1];
    std::thread feeder([in_fd, input]() {
        ::signal(SIGPIPE, SIG_IGN);
        size_t done = 0;
        while (done < input.size()) {
            ssize_t n = ::write(in_fd, input.data() + done, input.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        ::close(in_fd);
    });

    ProcessResult result;
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
    bool out_open = true, err_open = true;
    char buf[65536];
    while (out_open || err_open) {
        pollfd fds[2] = {{out_open ? out_fd : -1, POLLIN, 0},
                         {err_open ? err_pipe[0] : -1, POLLIN, 0}};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            result.timed_out = true;
            ::kill(-pid, SIGKILL);
            break;
        }
        int r = ::poll(fds, 2, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            die("poll");
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // A pseudo-terminal reports EIO once the last writer has gone.
                (i == 0 ? out_open : err_open) = false;
            }
        }
    }
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    feeder.join();
    ::close(out_fd);
    ::close(err_pipe[0]);
    if (WIFEXITED(wstatus)) {
        result.exited = true;
        result.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        result.signal = WTERMSIG(wstatus);
    }
    return result;
}

ProcessResult run(const std::string& program, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env) {
    ProcessOptions options;
    options.program = program;
    options.argv.push_back(program);
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = env;
    return run_process(options);
}

std::string describe(const ProcessResult& r) {
    std::ostringstream s;
    if (r.timed_out)
        s << "timed out; ";
    if (r.exited)
        s << "exit " << r.status;
    else
        s << "signal " << r.signal;
    s << "\n--- stdout ---\n" << r.out << "\n--- stderr ---\n" << r.err;
    return s.str();
}

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/sysforge-test-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr)
        die("mkdtemp");
    path_ = buf.data();
    ::chmod(path_.c_str(), 0755);  // tests that drop privileges still reach the files
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        die("read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::uint8_t> read_bytes(const std::string& path) {
    std::string s = read_file(path);
    return {s.begin(), s.end()};
}

void write_file(const std::string& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    if (!out)
        die("write " + path);
}

void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    write_file(path, std::string(bytes.begin(), bytes.end()));
}

void make_image(const std::string& path, std::uint64_t size, std::uint8_t fill) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        die("create " + path);
    if (fill == 0) {
        if (::ftruncate(fd, static_cast<off_t>(size)) != 0)
            die("ftruncate " + path);
    } else {
        std::vector<std::uint8_t> chunk(1 << 20, fill);
        std::uint64_t done = 0;
        while (done < size) {
            size_t n = static_cast<size_t>(std::min<std::uint64_t>(chunk.size(), size - done));
            if (::write(fd, chunk.data(), n) != static_cast<ssize_t>(n))
                die("write " + path);
            done += n;
        }
    }
    ::close(fd);
}

std::uint8_t pattern_byte(std::uint64_t offset) {
    // Never 0 nor 0xFF, and different in every block, so neither a cleared area
    // nor a bitmap fill can pass for untouched data.
    return static_cast<std::uint8_t>((offset * 131 + (offset >> 10) * 7 + 0x5A) % 251 + 1);
}

void make_pattern_image(const std::string& path, std::uint64_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        die("create " + path);
    std::vector<std::uint8_t> chunk(1 << 16);
    std::uint64_t done = 0;
    while (done < size) {
        size_t n = static_cast<size_t>(std::min<std::uint64_t>(chunk.size(), size - done));
        for (size_t i = 0; i < n; ++i)
            chunk[i] = pattern_byte(done + i);
        if (::write(fd, chunk.data(), n) != static_cast<ssize_t>(n))
            die("write " + path);
        done += n;
    }
    ::close(fd);
}

std::string root_skip_reason() {
    if (::geteuid() != 0)
        return "needs root (loop devices, mounts)";
    return "";
}

std::optional<LoopDevice> LoopDevice::attach(const std::string& backing, std::string* why,
                                             bool read_only) {
    if (::geteuid() != 0) {
        *why = "loop devices need root";
        return std::nullopt;
    }
    int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
        *why = std::string("no /dev/loop-control: ") + std::strerror(errno);
        return std::nullopt;
    }
    for (int attempt = 0; attempt < 20; ++attempt) {
        int n = ::ioctl(control, LOOP_CTL_GET_FREE);
        if (n < 0) {
            *why = std::string("LOOP_CTL_GET_FREE: ") + std::strerror(errno);
            break;
        }
        std::string dev = "/dev/loop" + std::to_string(n);
        int loop = ::open(dev.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
        if (loop < 0) {
            *why = dev + ": " + std::strerror(errno);
            break;
        }
        int file = ::open(backing.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
        if (file < 0) {
            *why = backing + ": " + std::strerror(errno);
            ::close(loop);
            break;
        }
        loop_config config{};
        config.fd = static_cast<__u32>(file);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (read_only ? LO_FLAGS_READ_ONLY : 0);
        int r = ::ioctl(loop, LOOP_CONFIGURE, &config);
        int saved = errno;
        ::close(file);
        if (r == 0) {
            ::close(control);
            // The descriptor stays open: autoclear then detaches the device when the
            // test ends, even when it crashes.
            return LoopDevice(dev, loop);
        }
        ::close(loop);
        if (saved != EBUSY) {
            errno = saved;
            *why = dev + ": LOOP_CONFIGURE: " + std::strerror(saved);
            break;
        }
    }
    ::close(control);
    return std::nullopt;
}

LoopDevice::LoopDevice(LoopDevice&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_) {
    other.path_.clear();
    other.fd_ = -1;
}

LoopDevice::~LoopDevice() {
    if (fd_ < 0)
        return;
    ::ioctl(fd_, LOOP_CLR_FD);
    ::close(fd_);
}

std::optional<Mount> Mount::make(const std::string& source, const std::string& fstype,
                                 std::string* why, const std::string& options) {
    if (::geteuid() != 0) {
        *why = "mounting needs root";
        return std::nullopt;
    }
    char templ[] = "/tmp/sysforge-mnt-XXXXXX";
    if (::mkdtemp(templ) == nullptr) {
        *why = std::string("mkdtemp: ") + std::strerror(errno);
        return std::nullopt;
    }
    if (::mount(source.c_str(), templ, fstype.c_str(), 0,
                options.empty() ? nullptr : options.c_str()) != 0) {
        *why = "mount " + source + " (" + fstype + "): " + std::strerror(errno);
        ::rmdir(templ);
        return std::nullopt;
    }
    Mount m;
    m.target_ = templ;
    return m;
}

Mount::Mount(Mount&& other) noexcept : target_(std::move(other.target_)) {
    other.target_.clear();
}

Mount::~Mount() {
    if (target_.empty())
        return;
    if (::umount2(target_.c_str(), 0) != 0)
        ::umount2(target_.c_str(), MNT_DETACH);
    ::rmdir(target_.c_str());
}

Emulation::Emulation(const std::string& directory)
    : config_(directory + "/emulation.conf"), log_(directory + "/emulation.log") {
    lines_.push_back("log " + log_);
}

void Emulation::add_device(const std::string& path, const std::string& kind,
                           const std::map<std::string, std::string>& params) {
    std::string line = "device " + path + " kind=" + kind;
    for (const auto& [k, v] : params)
        line += " " + k + "=" + v;
    lines_.push_back(line);
}

void Emulation::add_line(const std::string& line) {
    lines_.push_back(line);
}

std::map<std::string, std::string> Emulation::env() const {
    std::string text;
    for (const auto& l : lines_)
        text += l + "\n";
    write_file(config_, text);
    std::map<std::string, std::string> env;
    env["SYSFORGE_EMULATION"] = config_;
    env["LD_PRELOAD"] = emulator_library_path();
    env["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0";
    return env;
}

std::string Emulation::log() const {
    std::ifstream in(log_, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> Emulation::log_lines() const {
    std::vector<std::string> out;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

std::string volinit_path() {
    return SYSFORGE_VOLINIT_PATH;
}
std::string discbrand_path() {
    return SYSFORGE_DISCBRAND_PATH;
}
std::string lineconf_path() {
    return SYSFORGE_LINECONF_PATH;
}
std::string emulator_library_path() {
    return SYSFORGE_EMULATOR_PATH;
}
std::string source_dir() {
    return SYSFORGE_SOURCE_DIR;
}

std::string catalogue_dir() {
    return SYSFORGE_CATALOGUE_DIR;
}

}  // namespace sysforge::testing
