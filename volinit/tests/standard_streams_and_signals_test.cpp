// SPDX-License-Identifier: GPL-2.0-or-later
// What a run owes its surroundings: with a standard descriptor closed it
// writes exactly what it writes with all three open; a signal that ends it
// puts an extended image back to its size and ends it by that signal; a
// reader of standard output that goes away costs nothing but the text.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "volinit_support.h"

namespace {

using namespace volinit_tests;

constexpr std::uint64_t KiB = 1024;
const std::map<std::string, std::string> FIXED_TIME = {{"SOURCE_DATE_EPOCH", "1700000000"}};

// volinit started by hand, for what run_process cannot do: a descriptor
// closed before exec, standard output on a pipe nobody reads, a signal sent
// in the middle of the run. Killed and reaped on destruction.
class Started {
  public:
    struct Options {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int close_fd = -1;           // closed in the child before exec
        bool broken_stdout = false;  // standard output a pipe whose reader is gone
    };

    explicit Started(const Options& o) {
        err_file_ = std::tmpfile();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setenv("LC_ALL", "C", 1);
            ::setenv("TZ", "UTC", 1);
            for (const auto& [k, v] : o.env)
                ::setenv(k.c_str(), v.c_str(), 1);
            ::dup2(::fileno(err_file_), 2);
            if (o.broken_stdout) {
                int out[2];
                if (::pipe(out) != 0)
                    ::_exit(126);
                ::close(out[0]);
                ::dup2(out[1], 1);
                ::close(out[1]);
            } else {
                int null = ::open("/dev/null", O_WRONLY);
                ::dup2(null, 1);
                ::close(null);
            }
            if (o.close_fd >= 0)
                ::close(o.close_fd);
            // A shell without job control starts background commands with
            // SIGINT ignored, and volinit keeps a signal its caller ignored:
            // the run under test starts with the dispositions of a terminal.
            for (int signal_number = 1; signal_number < NSIG; ++signal_number)
                ::signal(signal_number, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            // The signals that dump core are sent too; no core is wanted.
            const rlimit no_core{0, 0};
            ::setrlimit(RLIMIT_CORE, &no_core);
            std::vector<std::string> argv = {"volinit"};
            argv.insert(argv.end(), o.args.begin(), o.args.end());
            st::exec_program(st::volinit_path(), argv);
            ::_exit(127);
        }
    }

    ~Started() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (err_file_ != nullptr)
            std::fclose(err_file_);
    }

    pid_t pid() const { return pid_; }

    // Waits for the end: the raw wait status.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        return status;
    }

    std::string err() const {
        std::string text;
        std::rewind(err_file_);
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, err_file_)) > 0)
            text.append(buffer, n);
        return text;
    }

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::FILE* err_file_ = nullptr;
};

// With descriptor 0, 1 or 2 closed the image is byte for byte the image of a
// run with all three open: the target never takes a stream's place. Before,
// the summary landed in the root directory with standard output closed.
TEST(StandardDescriptors, AClosedOneChangesNothingTheRunWrites) {
    st::TempDir dir;
    const std::string list = dir.file("list");
    st::write_file(list, "100\n200\n");
    for (const std::vector<std::string>& road :
         {std::vector<std::string>{}, std::vector<std::string>{"-v", "-l", list}}) {
        const std::string reference = dir.file("reference.img");
        st::make_pattern_image(reference, 1440 * KiB);
        std::vector<std::string> args = road;
        args.insert(args.end(), {reference, "1440"});
        Started normal({args, FIXED_TIME});
        int status = normal.wait();
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << normal.err();
        const auto expected = st::read_bytes(reference);
        for (int fd : {0, 1, 2}) {
            SCOPED_TRACE("descriptor " + std::to_string(fd) + " closed");
            const std::string image = dir.file("image.img");
            st::make_pattern_image(image, 1440 * KiB);
            args.back() = "1440";
            args[args.size() - 2] = image;
            Started run({args, FIXED_TIME, fd});
            status = run.wait();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_TRUE(st::read_bytes(image) == expected) << "the image differs";
            args[args.size() - 2] = reference;
        }
    }
}

// A run that is refused writes nothing, whichever descriptor is closed: the
// failure's message goes nowhere instead of into the target.
TEST(StandardDescriptors, ARefusedRunWritesNothingWithAnyClosed) {
    st::TempDir dir;
    const std::string image = dir.file("image.img");
    for (int fd : {0, 1, 2}) {
        SCOPED_TRACE("descriptor " + std::to_string(fd) + " closed");
        st::make_pattern_image(image, 1440 * KiB);
        const auto before = st::read_bytes(image);
        Started run({{image, "1440"}, {{"SOURCE_DATE_EPOCH", "soon"}}, fd});
        const int status = run.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 8) << status;
        EXPECT_TRUE(st::read_bytes(image) == before) << "the refused run wrote";
    }
}

// The root of a block device refused by the kernel's exclusive open: with
// standard error closed the message must not reach the device.
TEST(StandardDescriptors, AClaimedDeviceTakesNoMessage) {
    st::TempDir dir;
    const std::string image = dir.file("disk.img");
    st::make_pattern_image(image, 1440 * KiB);
    const auto before = st::read_bytes(image);
    const EmulatedDisk disk(dir, "/dev/sdx", image, {{"busy", "1"}});
    Started run({{"/dev/sdx"}, disk.emu.env(), 2});
    const int status = run.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 8) << status;
    EXPECT_TRUE(st::read_bytes(image) == before);
}

// A signal whose default action ends the process, while the filesystem is
// written to an image file the run extended: the file is put back to its
// size and the run ends by the signal. The writes are slowed down so the
// signal comes in the middle. SIGALRM outside the scan is such a signal too.
TEST(Signals, PutAnExtendedImageBackAndEndTheRunByTheSignal) {
    std::vector<int> signals = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGUSR1, SIGUSR2,
                                SIGALRM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPWR,  SIGRTMIN};
    // qemu-user keeps the highest real-time signals of the target for itself.
    if (st::user_mode_emulator().empty())
        signals.push_back(SIGRTMAX);
    for (int signal_number : signals) {
        SCOPED_TRACE(strsignal(signal_number));
        st::TempDir dir;
        const std::string image = dir.file("short.img");
        st::make_pattern_image(image, 100 * KiB);
        const EmulatedDisk disk(dir, "/dev/img", image,
                                {{"node", "file"}, {"write_delay_ms", "300"}});
        Started run({{"/dev/img", "1440"}, disk.emu.env()});
        bool extended = false;
        for (int i = 0; i < 3000 && !extended; ++i) {  // a loaded machine is slow to start it
            struct stat st {};
            extended = ::stat(image.c_str(), &st) == 0 && st.st_size == 1440 * KiB;
            if (!extended)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(extended) << run.err();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // inside a write
        ::kill(run.pid(), signal_number);
        const int status = run.wait();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
        struct stat st {};
        ASSERT_EQ(::stat(image.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, static_cast<off_t>(100 * KiB));
    }
}

// A reader of standard output that is gone: the filesystem is still written,
// the run exits 0 instead of dying by SIGPIPE, and says so once.
TEST(Signals, AClosedPipeOnStandardOutputIsReportedOnce) {
    st::TempDir dir;
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool emulated;
    };
    const Case cases[] = {
        {"an image file", {"IMAGE", "1440"}, false},
        {"a scanned block device", {"-c", "/dev/sdy"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string image = dir.file("disk.img");
        st::make_image(image, 1440 * KiB);
        const EmulatedDisk disk(dir, "/dev/sdy", image);
        std::vector<std::string> args = c.args;
        for (auto& a : args)
            if (a == "IMAGE")
                a = image;
        Started run(
            {args, c.emulated ? disk.emu.env() : std::map<std::string, std::string>{}, -1, true});
        const int status = run.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(run.err(), "volinit: write error on standard output: Broken pipe\n");
        expect_consistent(st::read_minix_image(image));
    }
}

}  // namespace
