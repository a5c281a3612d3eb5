#include "platform/terminal.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "platform/files.h"
#include "platform/process_end.h"
#include "platform/record_file.h"
#include "platform/screen.h"

namespace orv7::platform {

namespace {

// Kept plain so that the signal handlers can use them: the operator's modes
// and the key mode of the run.
struct termios saved_modes;
// The terminal is in the run's key mode, saved_modes holding what it had
// before.  Changed by the main flow only with the job-control and ending
// signals held, and by their handlers.
volatile sig_atomic_t keys_taken = 0;
// SIGCONT came: the terminal may be the run's again (fg), its modes and
// screen as someone else left them.
volatile sig_atomic_t continued = 0;
bool input_ended = false;
bool keyboard = false;   // standard input is a terminal
bool keys_from_stdin = false;   // --keys=stdin: other input gives keys too
// The screen's bytes go to a terminal: drawn again when the run gets it back.
bool screen_on_terminal = false;
bool screen_held = false;   // whether the run had that terminal at the last look
// When the keyboard was last looked at, and polls since the last look.
std::chrono::steady_clock::time_point last_look{};
unsigned polls = 0;

// How long the rest of an escape sequence may take to arrive after the Esc.
constexpr int escape_sequence_wait_ms = 30;
constexpr std::chrono::milliseconds key_look_interval{5};

// Whether the run may use the terminal on `fd`: it is in the terminal's
// foreground process group, or the terminal is not the run's controlling
// terminal (no job control there).  A run in the background (started with
// &, or after bg) neither reads keys nor changes modes: either would stop
// it (SIGTTIN, SIGTTOU) until someone brought it back.  Async-signal-safe.
bool holds_terminal(int fd) {
    const int saved_errno = errno;
    const pid_t group = tcgetpgrp(fd);
    const bool held = group < 0 ? errno == ENOTTY : group == getpgrp();
    errno = saved_errno;
    return held;
}

// The operator's modes back, when the run set its own and holds the
// terminal.  In the background the modes are left alone: the shell that has
// the terminal sets its own.  Async-signal-safe.
void give_back_keys_signal_safe() {
    if (!keys_taken) return;
    if (holds_terminal(STDIN_FILENO)) tcsetattr(STDIN_FILENO, TCSANOW, &saved_modes);
    keys_taken = 0;
}

// The signals whose handlers touch the key mode, held while the main flow
// changes it: a Ctrl-Z between "the run has the terminal" and the change
// would otherwise let the change land in the background after bg.
class KeySignalsHeld {
public:
    KeySignalsHeld() {
        sigset_t held;
        sigemptyset(&held);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT}) sigaddset(&held, sig);
        sigprocmask(SIG_BLOCK, &held, &before_);
    }
    ~KeySignalsHeld() { sigprocmask(SIG_SETMASK, &before_, nullptr); }
    KeySignalsHeld(const KeySignalsHeld&) = delete;
    KeySignalsHeld& operator=(const KeySignalsHeld&) = delete;

private:
    sigset_t before_;
};

// Key mode (non-canonical, no echo, reads that do not wait) on a keyboard
// the run holds; the modes it had are taken afresh each time, so that what
// the operator changed while the run was stopped is what comes back.
void take_keys() {
    if (!keyboard || keys_taken) return;
    const KeySignalsHeld held;
    if (keys_taken || !holds_terminal(STDIN_FILENO)) return;
    struct termios modes;
    if (tcgetattr(STDIN_FILENO, &modes) != 0) return;
    saved_modes = modes;
    modes.c_lflag &= ~tcflag_t(ICANON | ECHO);
    modes.c_cc[VMIN] = 0;
    modes.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &modes) == 0) keys_taken = 1;
}

// At each look: after a stop, or once the run is brought to the foreground
// (fg of a run started with &), the keys are taken and the screen is drawn
// again.
void follow_terminal() {
    const bool came_back = continued;
    continued = 0;
    take_keys();
    if (!screen_on_terminal) return;
    const bool held = holds_terminal(STDOUT_FILENO);
    if (held && (came_back || !screen_held)) screen().redraw();
    screen_held = held;
}

// The signals that end a run; each is held while the handler runs.
constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// What standard output gets on the way out (set_output_ending); plain
// values, so that the signal handler can read them.
enum Ending : sig_atomic_t { no_ending, colour_reset, hand_back };
volatile sig_atomic_t normal_ending = no_ending;
volatile sig_atomic_t signal_ending = colour_reset;

void write_all_signal_safe(const char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(STDOUT_FILENO, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes += n;
        size -= std::size_t(n);
    }
}

// Colour, cursor shown, row 25 of the screen and a fresh line below it.
constexpr std::string_view hand_back_bytes = "\x1b[m\x1b[?25h\x1b[25;1H\n";
constexpr std::string_view colour_reset_bytes = "\x1b[m\n";

std::string_view ending_bytes(sig_atomic_t ending) {
    if (ending == hand_back) return hand_back_bytes;
    if (ending == colour_reset) return colour_reset_bytes;
    return {};
}

// The prepared records: two sets, the main flow fills the one the handler
// does not read and then switches.  The handler runs on the main flow's
// stack, so it never sees a set half written, and a set's strings are
// neither changed nor freed while the handler may read them.
constexpr std::size_t signal_record_count = std::size(ending_signals);
struct SignalRecords {
    std::string text[signal_record_count];
};
SignalRecords signal_records[2];
volatile sig_atomic_t readable_records = -1;
std::function<void()> refresh_records;
std::chrono::steady_clock::time_point last_refresh{};
volatile sig_atomic_t record_on_standard_output = 0;
volatile sig_atomic_t record_file_fd = -1;

void write_signal_record(int sig) {
    const sig_atomic_t set = readable_records;
    if (set < 0) return;
    std::atomic_signal_fence(std::memory_order_acquire);
    for (std::size_t which = 0; which < signal_record_count; ++which)
        if (ending_signals[which] == sig) {
            const std::string& text = signal_records[set].text[which];
            if (text.empty()) continue;
            // The file first: it is the one that outlives a dropped session.
            if (record_file_fd >= 0) append_record_signal_safe(int(record_file_fd), text.data(), text.size());
            if (record_on_standard_output) write_all_signal_safe(text.data(), text.size());
        }
}

// Plain mode: the last line says which signal ended the run.
volatile sig_atomic_t signal_line = 0;

// "ended by signal 15 (SIGTERM)", built without the library's formatting,
// which a handler may not call.
void write_signal_line(int sig) {
    if (!signal_line) return;
    static constexpr struct {
        int number;
        const char* name;
    } names[] = {{SIGHUP, "SIGHUP"}, {SIGINT, "SIGINT"}, {SIGQUIT, "SIGQUIT"}, {SIGTERM, "SIGTERM"}};
    char line[64] = "ended by signal ";
    std::size_t size = std::strlen(line);
    char digits[12];
    std::size_t count = 0;
    for (unsigned n = unsigned(sig); count == 0 || n > 0; n /= 10) digits[count++] = char('0' + n % 10);
    while (count > 0) line[size++] = digits[--count];
    for (const auto& known : names)
        if (known.number == sig) {
            line[size++] = ' ';
            line[size++] = '(';
            for (const char* c = known.name; *c; ++c) line[size++] = *c;
            line[size++] = ')';
        }
    line[size++] = '\n';
    write_all_signal_safe(line, size);
}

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
    give_back_keys_signal_safe();
    remove_temporary_files_signal_safe();
    end_output_signal_safe();
    write_signal_line(sig);
    write_signal_record(sig);
    die_of(sig);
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
    continued = 1;
    errno = saved_errno;
}

extern "C" void on_continue(int) { continued = 1; }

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

bool byte_waiting(int timeout_ms) {
    struct pollfd p{STDIN_FILENO, POLLIN, 0};
    int r;
    do {
        r = poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    return r > 0 && (p.revents & (POLLIN | POLLHUP));
}

// One byte, or -1 when none is waiting (or the input has ended).
int read_byte(int timeout_ms) {
    if (input_ended || !byte_waiting(timeout_ms)) return -1;
    unsigned char c;
    ssize_t n;
    do {
        n = read(STDIN_FILENO, &c, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 0) {
        input_ended = true;   // end of input means no key, from now on
        return -1;
    }
    if (n < 0) return -1;
    return c;
}

}  // namespace

void terminal_start() {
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

    input_ended = false;
    continued = 0;
    keyboard = isatty(STDIN_FILENO);
    take_keys();
    screen_held = screen_on_terminal && holds_terminal(STDOUT_FILENO);
}

void ignore_write_signals() {
    // A job runs to its end whatever becomes of its standard output, and a
    // file it writes fails through its own failure path.
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    sigaction(SIGXFSZ, &ignore, nullptr);
}

void terminal_restore() {
    const KeySignalsHeld held;
    give_back_keys_signal_safe();
}

void set_keys_from_stdin(bool on) { keys_from_stdin = on; }

bool terminal_size(int fd, int& columns, int& rows) {
    if (!isatty(fd)) return false;
    struct winsize size{};
    if (ioctl(fd, TIOCGWINSZ, &size) != 0) size = {};
    columns = size.ws_col;
    rows = size.ws_row;
    return true;
}

void set_output_ending(OutputMode mode, bool output_is_terminal) {
    signal_line = mode == OutputMode::plain;
    screen_on_terminal = mode == OutputMode::screen && output_is_terminal;
    if (mode != OutputMode::screen) {
        normal_ending = no_ending;
        signal_ending = no_ending;
    } else if (output_is_terminal) {
        normal_ending = hand_back;
        signal_ending = hand_back;
    } else {
        // The bytes written to anything but a terminal stay as they always were.
        normal_ending = no_ending;
        signal_ending = colour_reset;
    }
}

void end_output() {
    // Brought back after the last look: the screen whole before the hand-back.
    if (continued && screen_on_terminal && holds_terminal(STDOUT_FILENO)) screen().redraw();
    continued = 0;
    write_standard_output(ending_bytes(normal_ending));
}

void set_signal_records(const std::function<std::string(int status)>& record_of) {
    const sig_atomic_t set = readable_records == 0 ? 1 : 0;
    SignalRecords& r = signal_records[set];
    for (std::size_t i = 0; i < signal_record_count; ++i)
        r.text[i] = record_of ? record_of(exit_status_of_signal(ending_signals[i])) : std::string();
    // The texts are whole before the handler may read them.
    std::atomic_signal_fence(std::memory_order_release);
    readable_records = set;
}

void set_signal_record_refresher(std::function<void()> refresh) {
    refresh_records = std::move(refresh);
    last_refresh = {};
}

void set_signal_record_outputs(bool standard_output, int record_fd) {
    record_on_standard_output = standard_output ? 1 : 0;
    record_file_fd = record_fd;
}

void refresh_signal_records_now() {
    if (!refresh_records) return;
    last_refresh = std::chrono::steady_clock::now();
    refresh_records();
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
    if (refresh_records) refresh_records();
    sigset_t held;
    sigemptyset(&held);
    for (int ending : ending_signals) sigaddset(&held, ending);
    sigaddset(&held, SIGALRM);
    sigprocmask(SIG_BLOCK, &held, nullptr);
    end_by_signal(sig);
}

void end_output_signal_safe() {
    const std::string_view bytes = ending_bytes(signal_ending);
    write_all_signal_safe(bytes.data(), bytes.size());
}

namespace {

// The monotonic clock as the kernel keeps it in memory for readers: never a
// system call (a machine without a fast clock source makes one of every
// read of the fine clock), and a tick's resolution is plenty for looks
// milliseconds apart.  The same clock as steady_clock's, coarser.
std::chrono::steady_clock::time_point coarse_now() {
    struct timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return std::chrono::steady_clock::time_point(std::chrono::seconds(now.tv_sec) +
                                                 std::chrono::nanoseconds(now.tv_nsec));
}

}  // namespace

int poll_key() {
    // The jobs poll once per record or block, up to a million times a run.
    // A keyboard is looked at every few milliseconds: as quick for the
    // operator, and it spares the system calls.  Other input (a pipe, a file)
    // is read only when asked for (--keys=stdin), then at every poll, one
    // byte a poll, a NUL byte meaning no key, so that a script can press a
    // key at an exact point of a run.
    using namespace std::chrono;
    bool look = !keyboard && keys_from_stdin;
    if (++polls % 16 == 0) {
        const steady_clock::time_point now = coarse_now();
        // The screen catches up at this rate too, so progress shows while a job runs.
        screen().flush_if_due();
        if (refresh_records && now - last_refresh >= signal_record_refresh) {
            last_refresh = now;
            refresh_records();
        }
        if ((keyboard || screen_on_terminal) && now - last_look >= key_look_interval) {
            last_look = now;
            follow_terminal();
            // Keys only while the run holds its terminal.
            if (keyboard) look = keys_taken;
        }
    }
    if (!look) return 0;
    int c = read_byte(0);
    if (c < 0) return 0;
    if (c != 27) return c == 0 ? 0 : c;
    int next = read_byte(escape_sequence_wait_ms);
    if (next < 0) return 27;   // a lone Esc
    if (next == '[') {
        // CSI: parameter and intermediate bytes, then one final byte 0x40-0x7E.
        for (int i = 0; i < 32; ++i) {
            int b = read_byte(escape_sequence_wait_ms);
            if (b < 0 || (b >= 0x40 && b <= 0x7E)) break;
        }
    } else if (next == 'O') {
        read_byte(escape_sequence_wait_ms);   // SS3: one more byte (F1-F4, keypad)
    }
    // Alt+key and every sequence: no command.
    return 0;
}

void reset_keys() {
    input_ended = false;
    keys_from_stdin = false;
    last_look = {};
    polls = 0;
    refresh_records = nullptr;
    readable_records = -1;
    record_on_standard_output = 0;
    record_file_fd = -1;
    continued = 0;
}

}  // namespace orv7::platform
