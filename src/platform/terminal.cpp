#include "platform/terminal.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/process_end.h"
#include "platform/screen.h"

namespace orv7::platform {

namespace {

// Kept plain so that the signal handler can use them: the operator's modes
// and the key mode of the run.
struct termios saved_modes;
struct termios key_modes;
volatile sig_atomic_t modes_saved = 0;
bool input_ended = false;
bool keyboard = false;   // standard input is a terminal
bool keys_from_stdin = false;   // --keys=stdin: other input gives keys too
// When the keyboard was last looked at, and polls since the last look.
std::chrono::steady_clock::time_point last_look{};
unsigned polls = 0;

// How long the rest of an escape sequence may take to arrive after the Esc.
constexpr int escape_sequence_wait_ms = 30;
constexpr std::chrono::milliseconds key_look_interval{5};

void restore_modes_signal_safe() {
    if (modes_saved) tcsetattr(STDIN_FILENO, TCSANOW, &saved_modes);
}

// Back into key mode after a stop, when the run holds the terminal again
// (in the background a change would only stop it once more).
void key_modes_again_signal_safe() {
    if (modes_saved && tcgetpgrp(STDIN_FILENO) == getpgrp()) tcsetattr(STDIN_FILENO, TCSANOW, &key_modes);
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
void (*refresh_records)() = nullptr;
std::chrono::steady_clock::time_point last_refresh{};

void write_signal_record(int sig) {
    const sig_atomic_t set = readable_records;
    if (set < 0) return;
    std::atomic_signal_fence(std::memory_order_acquire);
    for (std::size_t which = 0; which < signal_record_count; ++which)
        if (ending_signals[which] == sig) {
            const std::string& text = signal_records[set].text[which];
            write_all_signal_safe(text.data(), text.size());
        }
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

extern "C" void on_signal(int sig) {
    // Every ending signal is blocked while this runs, so a second one waits
    // and cannot interrupt the cleanup; the program dies of the first.
    restore_modes_signal_safe();
    remove_temporary_files_signal_safe();
    end_output_signal_safe();
    write_signal_record(sig);
    die_of(sig);
}

// Ctrl-Z: the operator's terminal back before the stop, key mode again
// after it.
extern "C" void on_stop(int sig) {
    const int saved_errno = errno;
    restore_modes_signal_safe();
    raise_by_default_action(sig);
    // Continued: the handler back in place, the keys back in key mode.
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = on_stop;
    sigaction(sig, &action, nullptr);
    key_modes_again_signal_safe();
    errno = saved_errno;
}

extern "C" void on_continue(int) {
    const int saved_errno = errno;
    key_modes_again_signal_safe();
    errno = saved_errno;
}

// An exception that nothing catches ends the process without unwinding; the
// operator's terminal must not be left without echo even then.
std::terminate_handler previous_terminate = nullptr;
bool terminate_installed = false;

[[noreturn]] void on_terminate() {
    restore_modes_signal_safe();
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
    for (int sig : ending_signals) sigaction(sig, &action, nullptr);
    ignore_write_signals();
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
    keyboard = isatty(STDIN_FILENO);
    if (!keyboard || modes_saved) return;
    struct termios modes;
    if (tcgetattr(STDIN_FILENO, &modes) != 0) return;
    saved_modes = modes;
    modes.c_lflag &= ~tcflag_t(ICANON | ECHO);
    modes.c_cc[VMIN] = 0;
    modes.c_cc[VTIME] = 0;
    key_modes = modes;
    modes_saved = 1;
    tcsetattr(STDIN_FILENO, TCSANOW, &modes);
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
    restore_modes_signal_safe();
    modes_saved = 0;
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

void end_output() { write_standard_output(ending_bytes(normal_ending)); }

void set_signal_records(std::string (*record_of)(int status)) {
    const sig_atomic_t set = readable_records == 0 ? 1 : 0;
    SignalRecords& r = signal_records[set];
    for (std::size_t i = 0; i < signal_record_count; ++i)
        r.text[i] = record_of ? record_of(exit_status_of_signal(ending_signals[i])) : std::string();
    // The texts are whole before the handler may read them.
    std::atomic_signal_fence(std::memory_order_release);
    readable_records = set;
}

void set_signal_record_refresher(void (*refresh)()) {
    refresh_records = refresh;
    last_refresh = {};
}

void end_output_signal_safe() {
    const std::string_view bytes = ending_bytes(signal_ending);
    write_all_signal_safe(bytes.data(), bytes.size());
}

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
        const steady_clock::time_point now = steady_clock::now();
        // The screen catches up at this rate too, so progress shows while a job runs.
        screen().flush_if_due();
        if (refresh_records && now - last_refresh >= signal_record_refresh) {
            last_refresh = now;
            refresh_records();
        }
        if (keyboard && now - last_look >= key_look_interval) {
            last_look = now;
            look = true;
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
}

void pause_for(std::chrono::milliseconds duration) {
    struct timespec ts;
    ts.tv_sec = duration.count() / 1000;
    ts.tv_nsec = (duration.count() % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace orv7::platform
