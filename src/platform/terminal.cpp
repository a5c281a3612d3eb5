// Keys and termios: the key mode of the run, the key poller, and what
// standard output gets on the way out.
#include "platform/terminal.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/screen.h"
#include "platform/terminal_parts.h"

namespace orv7::platform {

using namespace terminal_parts;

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

// What standard output gets on the way out (set_output_ending); plain
// values, so that the signal handler can read them.
enum Ending : sig_atomic_t { no_ending, colour_reset, hand_back };
volatile sig_atomic_t normal_ending = no_ending;
volatile sig_atomic_t signal_ending = colour_reset;

// Colour, cursor shown, row 25 of the screen and a fresh line below it.
constexpr std::string_view hand_back_bytes = "\x1b[m\x1b[?25h\x1b[25;1H\n";
constexpr std::string_view colour_reset_bytes = "\x1b[m\n";

std::string_view ending_bytes(sig_atomic_t ending) {
    if (ending == hand_back) return hand_back_bytes;
    if (ending == colour_reset) return colour_reset_bytes;
    return {};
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

namespace terminal_parts {

// The operator's modes back, when the run set its own and holds the
// terminal.  In the background the modes are left alone: the shell that has
// the terminal sets its own.  Async-signal-safe.
void give_back_keys_signal_safe() {
    if (!keys_taken) return;
    if (holds_terminal(STDIN_FILENO)) tcsetattr(STDIN_FILENO, TCSANOW, &saved_modes);
    keys_taken = 0;
}

void note_continued_signal_safe() { continued = 1; }

}  // namespace terminal_parts

void terminal_start() {
    install_signal_handlers();

    input_ended = false;
    continued = 0;
    keyboard = isatty(STDIN_FILENO);
    take_keys();
    screen_held = screen_on_terminal && holds_terminal(STDOUT_FILENO);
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
    set_signal_line(mode == OutputMode::plain);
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
        const steady_clock::time_point now = coarse_now();
        // The screen catches up at this rate too, so progress shows while a job runs.
        screen().flush_if_due();
        refresh_signal_records_if_due(now);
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
    reset_signal_records();
    continued = 0;
}

}  // namespace orv7::platform
