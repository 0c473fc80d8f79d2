// SPDX-License-Identifier: GPL-2.0-or-later
// What the run owes its surroundings: the three standard descriptors open
// before anything else is, an image file put back to its size when the run is
// killed, and a reader of standard output that goes away costing nothing but
// the text.
#include <fcntl.h>
#include <signal.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "volinit.h"

namespace volinit {

namespace {

// Reached by the signal handler, so lock-free and whole.
std::atomic<int> restore_fd{-1};
std::atomic<std::int64_t> restore_to{-1};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

// The first failed write of standard output that stdio does not see (the
// progress reports are written beside it), as an errno; 0 for none.
std::atomic<int> unseen_output_error{0};

// Every signal whose default action ends the process, SIGKILL and SIGSTOP
// aside, which cannot be caught; the real-time signals are added below.
// SIGPIPE is ignored instead (see guard_the_run).
constexpr int TERMINATING_SIGNALS[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE, SIGUSR1, SIGSEGV,
    SIGUSR2,   SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,  SIGPWR,  SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

void guard(int signal_number, const struct sigaction& action) {
    struct sigaction before {};
    sigaction(signal_number, nullptr, &before);
    // A signal the caller chose to ignore (nohup) stays ignored.
    if (before.sa_handler != SIG_IGN)
        sigaction(signal_number, &action, nullptr);
}

void put_back_and_die(int signal_number) {
    put_back_size();
    // Die by the same signal, so the caller sees what happened.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal_number);
    _exit(128 + signal_number);
}

}  // namespace

void open_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free descriptor is this one, as the lower ones are open.
        const int null = open("/dev/null", O_RDWR);
        if (null != fd) {
            // Nothing can be said where nothing can be seen; refuse quietly
            // rather than let the target take the place of a stream.
            _exit(EXIT_FATAL);
        }
    }
}

void guard_the_run() {
    // A closed pipe on standard output shows as a failed write, never a death.
    signal(SIGPIPE, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = put_back_and_die;
    sigemptyset(&action.sa_mask);
    // One at a time: a second signal waits until the first has put the size
    // back and ended the run.
    sigfillset(&action.sa_mask);
    for (int s : TERMINATING_SIGNALS)
        guard(s, action);
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s)
        guard(s, action);
}

void begin_the_run() {
    // Before anything is opened: the target must never become a stream.
    open_standard_descriptors();
    guard_the_run();
    std::setlocale(LC_ALL, "");
    bindtextdomain(TEXT_DOMAIN, LOCALE_DIR);
    textdomain(TEXT_DOMAIN);
}

void restore_size_on_failure(int fd, std::int64_t size) {
    restore_to.store(-1);
    restore_fd.store(fd);
    restore_to.store(size);
}

void keep_size() {
    restore_to.store(-1);
}

void put_back_size() {
    const int fd = restore_fd.load();
    const std::int64_t size = restore_to.load();
    if (fd >= 0 && size >= 0)
        (void)!ftruncate(fd, static_cast<off_t>(size));
}

void note_output_error(int error) {
    int none = 0;
    unseen_output_error.compare_exchange_strong(none, error);
}

void flush_standard_output() {
    if (std::fflush(stdout) != 0)
        note_output_error(errno);
}

void report_output_error(const Settings& s) {
    static bool reported = false;
    if (reported)
        return;
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    int error = errno;
    if (flushed && !std::ferror(stdout) && unseen_output_error.load() == 0)
        return;
    if (error == 0)
        error = unseen_output_error.load();
    reported = true;
    std::fprintf(stderr, "%s: ", s.program_name);
    if (error != 0)
        std::fprintf(stderr, _("write error on standard output: %s"), std::strerror(error));
    else
        std::fputs(_("write error on standard output"), stderr);
    std::fputc('\n', stderr);
    // Whatever stdio still holds cannot be written; exit must not try again.
    __fpurge(stdout);
    std::clearerr(stdout);
}

}  // namespace volinit
