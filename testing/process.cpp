// SPDX-License-Identifier: GPL-2.0-or-later
#include "process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>

#include "abort.h"
#include "files.h"

// Starts programs as child processes and collects their output, error text and end status, in
// native builds as well as in cross builds where programs need an emulator. run_process prepares
// the environment, command line and descriptors before the fork; then a thread feeds input while a
// poll loop gathers both outputs until they close or the deadline passes. Whether a file needs the
// emulator is judged by comparing its ELF identity with that of the running test, and the program
// path, argv and environment are rewritten together to suit. The pointer arrays given to execve
// borrow from string vectors that must outlive them.
extern char** environ;

namespace sysforge::testing {

namespace {

// The first bytes of an ELF file that say which processor it is for: class,
// byte order and machine.
std::string elf_identity(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    char header[20];
    ssize_t n = ::read(fd, header, sizeof header);
    ::close(fd);
    // A short read or a missing ELF magic, as with a script, gives the empty identity.
    if (n != static_cast<ssize_t>(sizeof header) || std::memcmp(header, "\177ELF", 4) != 0)
        return "";
    // The explicit lengths keep zero bytes in the strings. The machine field is left in the file's
    // own byte order, which is enough for an equality test because the byte order is compared too.
    return std::string(header + 4, 2) + std::string(header + 18, 2);
}

// In a cross build the tests themselves run under qemu-user, whose execve
// hands a program to the kernel, which cannot start one built for another
// processor: such a program is started through the emulator the build names.
const std::vector<std::string>& target_emulator() {
    static const std::vector<std::string> words = [] {
        std::vector<std::string> out;
        // Splitting at white space lets the setting carry emulator options as separate words; an
        // empty setting gives no words, which turns emulation off everywhere below.
        std::istringstream in(SYSFORGE_TARGET_EMULATOR);
        for (std::string w; in >> w;)
            out.push_back(w);
        return out;
    }();
    return words;
}

bool built_for_target(const std::string& path) {
    if (target_emulator().empty())
        return false;
    static const std::string own = elf_identity("/proc/self/exe");
    // An unreadable file also has an empty identity, so without the first test two failures would
    // count as a match.
    return !own.empty() && elf_identity(path) == own;
}

// qemu-user's own word on a program a signal ended, which the program did not write.
void drop_emulator_signal_line(std::string& err) {
    const std::string said = "qemu: uncaught target signal ";
    // The search starts at size - 2 to step over a final newline: in "a\nqemu: ...\n" it finds the
    // newline after "a", so start is 2, the beginning of the last line.
    size_t start = err.rfind('\n', err.size() >= 2 ? err.size() - 2 : 0);
    start = start == std::string::npos ? 0 : start + 1;
    if (err.compare(start, said.size(), said) == 0)
        err.erase(start);
}

std::map<std::string, std::string> inherited_environment() {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        // Only the first equals sign separates, so "A=b=c" gives A the value "b=c".
        auto eq = entry.find('=');
        if (eq != std::string::npos)
            env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return env;
}

// A preloaded library of the target's is for the program, not for the
// emulator or a shell on the way to it, whose loader would complain: the
// emulator hands it on.
std::vector<std::string> final_environment(std::map<std::string, std::string> env) {
    auto preload = env.find("LD_PRELOAD");
    if (preload != env.end() && built_for_target(preload->second)) {
        std::string& set = env["QEMU_SET_ENV"];
        // The reference and the iterator both stay valid here, since inserting into a map moves no
        // other element. An existing list is extended after a comma rather than replaced.
        set += (set.empty() ? "" : ",") + preload->first + "=" + preload->second;
        env.erase(preload);
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : env)
        out.push_back(k + "=" + v);
    return out;
}

// The path to execute and its argv, argv[0] included.
void emulated_command(std::string& program, std::vector<std::string>& argv) {
    if (!built_for_target(program))
        return;
    std::vector<std::string> wrapped = target_emulator();
    // With emulator "qemu", program "/b/tool" and argv {"tool", "-a"}, the result is {"qemu",
    // "-0", "tool", "/b/tool", "-a"}. argv must not be empty; both callers fill it first.
    wrapped.insert(wrapped.end(), {"-0", argv[0], program});
    wrapped.insert(wrapped.end(), argv.begin() + 1, argv.end());
    program = wrapped.front();
    argv = std::move(wrapped);
}

std::vector<std::string> build_environment(const ProcessOptions& options) {
    std::map<std::string, std::string> env = inherited_environment();
    env.erase("LANGUAGE");
    env["LC_ALL"] = "C";
    env["TZ"] = "UTC";
    // The order sets the precedence: unset_env can remove even the fixed LC_ALL and TZ, and a name
    // in both unset_env and env ends up set.
    for (const auto& name : options.unset_env)
        env.erase(name);
    for (const auto& [k, v] : options.env)
        env[k] = v;
    return final_environment(std::move(env));
}

// The result points into the strings themselves, so the vector must be neither changed nor
// destroyed while it is in use. The closing null is what execve needs to find the end.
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

// A copy, executable by everyone, of the file at path in the folder.
std::string copy_into(const TempDir& folder, const std::string& path) {
    std::string copy = folder.file(std::filesystem::path(path).filename());
    std::error_code ec;
    if (!std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing,
                                    ec) ||
        ::chmod(copy.c_str(), 0755) != 0)
        abort_test_support("copy " + path + " for another user");
    return copy;
}

// The user a run drops to may not reach the build tree (a home of mode 0700):
// it starts a copy of the program, preloading copies of what it would preload,
// from a folder every user can reach, removed after the run.
std::unique_ptr<TempDir> reachable_copies(ProcessOptions& options) {
    if (!options.uid || *options.uid == ::geteuid())
        return nullptr;
    auto folder = std::make_unique<TempDir>();
    options.program = copy_into(*folder, options.program);
    auto preload = options.env.find("LD_PRELOAD");
    if (preload != options.env.end()) {
        std::string copies;
        std::istringstream in(preload->second);
        for (std::string library; std::getline(in, library, ':');)
            if (!library.empty())
                copies += (copies.empty() ? "" : ":") + copy_into(*folder, library);
        preload->second = copies;
    }
    return folder;
}

// For a program under the emulator: the words that give it, in place of the
// library folders the emulator names that another user cannot reach (the
// target's libraries unpacked in the build tree), copies of them in the
// folder; none when every one is reachable.
std::vector<std::string> reachable_library_words(const TempDir& folder) {
    const std::vector<std::string>& words = target_emulator();
    const std::string name = "LD_LIBRARY_PATH=";
    for (size_t i = 0; i + 1 < words.size(); ++i) {
        if (words[i] != "-E" || words[i + 1].rfind(name, 0) != 0)
            continue;
        std::string path;
        bool copied = false;
        std::istringstream in(words[i + 1].substr(name.size()));
        for (std::string dir; std::getline(in, dir, ':');) {
            if (!dir.empty() && !reachable_by_others(dir)) {
                const std::string copy = folder.file("lib" + std::to_string(i));
                ::mkdir(copy.c_str(), 0755);
                std::error_code ec;
                for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
                    if (entry.is_regular_file())  // follows the links of the sonames
                        std::filesystem::copy_file(
                            entry.path(), copy + "/" + entry.path().filename().string(),
                            std::filesystem::copy_options::overwrite_existing, ec);
                dir = copy;
                copied = true;
            }
            path += (path.empty() ? "" : ":") + dir;
        }
        if (copied)
            return {"-E", name + path};
    }
    return {};
}

}  // namespace

ProcessResult run_process(const ProcessOptions& asked) {
    ProcessOptions options = asked;
    const std::unique_ptr<TempDir> copies = reachable_copies(options);
    std::string program = options.program;
    std::vector<std::string> argv = options.argv;
    if (argv.empty())
        argv.push_back(asked.program);
    std::vector<std::string> envs = build_environment(options);
    const bool emulated = built_for_target(program);
    emulated_command(program, argv);
    if (copies && emulated) {
        // Given after the emulator's own, so they replace its word.
        std::vector<std::string> words = reachable_library_words(*copies);
        argv.insert(argv.begin() + static_cast<std::ptrdiff_t>(target_emulator().size()),
                    words.begin(), words.end());
    }
    std::vector<char*> argvp = pointers(argv);
    std::vector<char*> envp = pointers(envs);

    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0)
        abort_test_support("pipe");
    int pty_master = -1, pty_slave = -1;
    if (options.pty) {
        pty_master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (pty_master < 0 || ::grantpt(pty_master) != 0 || ::unlockpt(pty_master) != 0)
            abort_test_support("posix_openpt");
        pty_slave = ::open(::ptsname(pty_master), O_RDWR | O_NOCTTY);
        if (pty_slave < 0)
            abort_test_support("open pty slave");
    }

    pid_t pid = ::fork();
    if (pid < 0)
        abort_test_support("fork");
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
        for (int fd : options.closed_fds)
            ::close(fd);
        // An ignored signal stays ignored across exec: the feeder below ignores
        // SIGPIPE for the whole test process, and a shell without job control
        // starts its background commands with SIGINT ignored. The program under
        // test starts as it would from a terminal.
        for (int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM})
            ::signal(signal_number, SIG_DFL);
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
            abort_test_support("poll");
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
        if (emulated)
            drop_emulator_signal_line(result.err);
    }
    return result;
}

void exec_program(std::string program, std::vector<std::string> argv) {
    if (argv.empty())
        argv.push_back(program);
    // Unlike run_process, this forces no locale or time zone; only the preload is adjusted for the
    // emulator.
    std::vector<std::string> envs = final_environment(inherited_environment());
    emulated_command(program, argv);
    std::vector<char*> argvp = pointers(argv);
    std::vector<char*> envp = pointers(envs);
    ::execve(program.c_str(), argvp.data(), envp.data());
}

std::vector<std::string> target_command(const std::string& program, const std::string& argv0) {
    std::vector<std::string> words;
    // For a native program argv0 is dropped and the single word is the program. Through an
    // emulator "qemu", with argv0 "sh", the words are qemu, -0, sh, program.
    if (built_for_target(program)) {
        words = target_emulator();
        if (!argv0.empty())
            words.insert(words.end(), {"-0", argv0});
    }
    words.push_back(program);
    return words;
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
    // A timeout is a prefix, not a replacement, so such a result typically reads "timed out;
    // signal 9".
    if (r.timed_out)
        s << "timed out; ";
    if (r.exited)
        s << "exit " << r.status;
    else
        s << "signal " << r.signal;
    s << "\n--- stdout ---\n" << r.out << "\n--- stderr ---\n" << r.err;
    return s.str();
}

}  // namespace sysforge::testing
