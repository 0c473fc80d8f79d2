// SPDX-License-Identifier: GPL-2.0-or-later
// The scan's progress reports: every few seconds the block the scan has
// reached, written from a signal handler.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "volinit.h"

namespace volinit {

std::atomic<std::uint32_t> scan_position{0};

namespace {

// The zone count, for the progress handler, which cannot reach the state.
std::atomic<std::uint32_t> scan_end{0};

// Formats "%u ..." without stdio, which a signal handler must not use.
std::size_t format_progress(std::uint32_t position, char (&text)[16]) {
    char digits[10];
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + position % 10);
        position /= 10;
    } while (position != 0);
    std::size_t length = 0;
    while (n > 0)
        text[length++] = digits[--n];
    for (char c : {' ', '.', '.', '.'})
        text[length++] = c;
    return length;
}

void report_progress(int) {
    int saved_errno = errno;
    std::uint32_t position = scan_position.load();
    if (position >= scan_end.load()) {
        errno = saved_errno;
        return;
    }
    alarm(PROGRESS_INTERVAL);
    if (position != 0) {
        char text[16];
        std::size_t length = format_progress(position, text);
        // One write: the report cannot be split by the scan's own output.
        if (write(STDOUT_FILENO, text, length) < 0)
            note_output_error(errno);
    }
    errno = saved_errno;
}

void* take_progress_signals(void*) {
    for (;;)
        pause();
}

// A read of a failing disk can sleep uninterruptibly for minutes, and a signal
// for the sleeping thread waits until the read returns. So the reports are
// taken by a thread that only waits for SIGALRM, while the scanning thread
// holds the signal off; the handler is the same either way. Without that
// thread the reports come between reads.
bool progress_thread_running = false;

}  // namespace

void start_progress_reports(std::uint32_t end, sigset_t* scan_thread_mask) {
    scan_end.store(end);
    scan_position.store(0);
    struct sigaction action {};
    action.sa_handler = report_progress;
    sigemptyset(&action.sa_mask);
    // A tick must never turn a good read into a short one.
    action.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &action, nullptr);

    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    if (!progress_thread_running) {
        sigset_t all_but_alarm, before;
        sigfillset(&all_but_alarm);
        sigdelset(&all_but_alarm, SIGALRM);
        pthread_sigmask(SIG_SETMASK, &all_but_alarm, &before);
        pthread_t thread;
        progress_thread_running =
            pthread_create(&thread, nullptr, take_progress_signals, nullptr) == 0;
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        if (progress_thread_running)
            pthread_detach(thread);
    }
    pthread_sigmask(progress_thread_running ? SIG_BLOCK : SIG_UNBLOCK, &alarm_only,
                    scan_thread_mask);
    alarm(PROGRESS_INTERVAL);
}

void stop_progress_reports(const sigset_t& scan_thread_mask) {
    // The alarm stays: a tick after the end finds the scan done and stops.
    pthread_sigmask(SIG_SETMASK, &scan_thread_mask, nullptr);
}

}  // namespace volinit
