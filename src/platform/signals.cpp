// The signal handlers: an ending signal cleans up and the run dies of it
// (or, while a reservation is held, the main flow finishes first); Ctrl-Z
// gives the terminal back before the stop.
#include "platform/terminal.h"

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <functional>

#include "platform/process_end.h"
#include "platform/temporaries.h"
#include "platform/terminal_parts.h"

namespace orv7::platform {

using namespace terminal_parts;

namespace {

// Delivers `sig` by its default action.  It is blocked while its own
// handler runs, so it takes effect when let through after the raise.
void raise_by_default_action(int sig) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, sig);
    raise(sig);
    sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
}

// Dies of `sig` by its default action, so that whoever waits for the
// program (a shell loop) sees the signal and stops too.
[[noreturn]] void die_of(int sig) {
    raise_by_default_action(sig);
    // Not reached for the ending signals; a signal whose default is to be
    // ignored still ends the run.
    _exit(exit_status_of_signal(sig));
}

// Ending signals the main flow finishes (defer_ending_signals).
volatile sig_atomic_t deferring = 0;
volatile sig_atomic_t pending_signal = 0;
volatile sig_atomic_t grace_ms = 0;

[[noreturn]] void end_by_signal(int sig) {
    give_back_keys_signal_safe();
    remove_temporary_files_signal_safe();
    end_output_signal_safe();
    write_signal_line(sig);
    write_signal_record(sig);
    die_of(sig);
}

// The grace of a deferred signal ran out: the main flow could not finish.
extern "C" void on_grace_over(int) {
    if (pending_signal) end_by_signal(int(pending_signal));
}

void arm_grace_timer() {
    struct sigaction action {};
    action.sa_handler = on_grace_over;
    sigemptyset(&action.sa_mask);
    for (int sig : ending_signals) sigaddset(&action.sa_mask, sig);
    sigaction(SIGALRM, &action, nullptr);
    const long ms = long(grace_ms);
    struct itimerval timer {};
    timer.it_value.tv_sec = ms / 1000;
    timer.it_value.tv_usec = (ms % 1000) * 1000;
    if (timer.it_value.tv_sec == 0 && timer.it_value.tv_usec == 0) timer.it_value.tv_usec = 1;
    setitimer(ITIMER_REAL, &timer, nullptr);
}

extern "C" void on_signal(int sig) {
    if (deferring) {
        // The first one counts; the main flow ends the run when the command
        // in flight has returned, or the timer does.
        if (!pending_signal) {
            pending_signal = sig;
            arm_grace_timer();
        }
        return;
    }
    // Every ending signal is blocked while this runs, so a second one waits
    // and cannot interrupt the cleanup; the program dies of the first.
    // SIGTSTP waits too, and SIGTTOU is held: a run in the background still
    // writes its last bytes and dies instead of stopping on the way.
    end_by_signal(sig);
}

// Ctrl-Z: the operator's terminal back before the stop; the main flow takes
// it again after (follow_terminal).  Ending signals are held meanwhile and
// end the run as soon as it continues (kill %1 sends SIGCONT after them).
extern "C" void on_stop(int sig) {
    const int saved_errno = errno;
    give_back_keys_signal_safe();
    raise_by_default_action(sig);
    // Continued: the handler back in place.
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    for (int ending : ending_signals) sigaddset(&action.sa_mask, ending);
    action.sa_handler = on_stop;
    sigaction(sig, &action, nullptr);
    note_continued_signal_safe();
    errno = saved_errno;
}

extern "C" void on_continue(int) { note_continued_signal_safe(); }

// An exception that nothing catches ends the process without unwinding; the
// operator's terminal must not be left without echo even then.
std::terminate_handler previous_terminate = nullptr;
bool terminate_installed = false;

[[noreturn]] void on_terminate() {
    give_back_keys_signal_safe();
    remove_temporary_files_signal_safe();
    end_output();
    if (previous_terminate) previous_terminate();
    std::abort();
}

}  // namespace

namespace terminal_parts {

void install_signal_handlers() {
    struct sigaction action{};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (int sig : ending_signals) sigaddset(&action.sa_mask, sig);
    for (int sig : {SIGTSTP, SIGCONT, SIGTTOU}) sigaddset(&action.sa_mask, sig);
    for (int sig : ending_signals) sigaction(sig, &action, nullptr);
    ignore_write_signals();
    // A key read that a stop and bg put in the background fails instead of
    // stopping the run (reads are tried only while the run holds the
    // terminal; this covers the moment between the look and the read).
    struct sigaction no_input_stop{};
    no_input_stop.sa_handler = SIG_IGN;
    sigemptyset(&no_input_stop.sa_mask);
    sigaction(SIGTTIN, &no_input_stop, nullptr);
    struct sigaction stop{};
    stop.sa_handler = on_stop;
    sigemptyset(&stop.sa_mask);
    for (int sig : ending_signals) sigaddset(&stop.sa_mask, sig);
    sigaction(SIGTSTP, &stop, nullptr);
    struct sigaction resume{};
    resume.sa_handler = on_continue;
    sigemptyset(&resume.sa_mask);
    resume.sa_flags = SA_RESTART;
    sigaction(SIGCONT, &resume, nullptr);
    if (!terminate_installed) {
        previous_terminate = std::set_terminate(on_terminate);
        terminate_installed = true;
    }
}

}  // namespace terminal_parts

void ignore_write_signals() {
    // A job runs to its end whatever becomes of its standard output, and a
    // file it writes fails through its own failure path.
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    sigaction(SIGXFSZ, &ignore, nullptr);
}

void defer_ending_signals(bool on) {
    if (!on && pending_signal) return;   // the main flow ends the run first
    deferring = on ? 1 : 0;
}

EndingSignalsHeld::EndingSignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (int sig : ending_signals) sigaddset(&held, sig);
    sigprocmask(SIG_BLOCK, &held, &before_);
}

EndingSignalsHeld::~EndingSignalsHeld() { sigprocmask(SIG_SETMASK, &before_, nullptr); }

void set_ending_grace(std::chrono::milliseconds grace) {
    grace_ms = sig_atomic_t(std::min<long long>(grace.count(), 0x7FFFFFFF));
}

bool ending_signal_pending() { return pending_signal != 0; }

void end_if_signal_pending(const std::function<void()>& before_end) {
    if (!pending_signal) return;
    const int sig = int(pending_signal);
    if (before_end) before_end();
    // The record says what the release made of the reservation.
    refresh_signal_records();
    sigset_t held;
    sigemptyset(&held);
    for (int ending : ending_signals) sigaddset(&held, ending);
    sigaddset(&held, SIGALRM);
    sigprocmask(SIG_BLOCK, &held, nullptr);
    end_by_signal(sig);
}

}  // namespace orv7::platform
