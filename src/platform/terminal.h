// Keys and the terminal: raw keyboard mode for the run, restored on every way out.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/screen.h"

namespace orv7::platform {

// Keys come from a terminal on standard input; from other input (a pipe, a
// file) only when asked (--keys=stdin).  Otherwise such input is never read,
// so that a script's loop keeps it.  Set before terminal_start.
void set_keys_from_stdin(bool on);

// Puts a terminal on standard input into non-canonical, no-echo mode and
// installs the signal handlers: SIGINT, SIGTERM, SIGHUP and SIGQUIT restore
// the terminal, remove temporary files and then let the program die of that
// same signal (the first, when several arrive; plain output's last line
// names it); SIGTSTP restores the terminal before the stop, and after
// SIGCONT the key poller takes the keys again and draws the whole screen
// again; SIGPIPE and SIGXFSZ are ignored, so that a write fails instead of
// killing, and the run goes on (write_standard_output notes the failure).
// A run that is not in its terminal's foreground process group (started
// with &, or after bg) takes no keys and never changes the terminal's
// modes, so that it never stops on the terminal; brought to the foreground
// it takes them (looked at by the key poller).  Safe to call when stdin is
// no terminal.
void terminal_start();
// SIGPIPE and SIGXFSZ ignored: a write to a reader that has gone, or past a
// file size limit, fails instead of killing.  From the very start, so that
// even --help cannot die of them.
void ignore_write_signals();
// Restores the terminal's modes (idempotent).
void terminal_restore();

// The size of the terminal on `fd`: false when it is no terminal; a
// terminal that does not know its size gives 0 x 0.
bool terminal_size(int fd, int& columns, int& rows);

// What standard output gets on the way out, once the output mode is known.
// Screen mode on a terminal hands the terminal back clean: colour reset,
// cursor shown, the cursor on a fresh line below the 25 rows of the screen.
void set_output_ending(OutputMode mode, bool output_is_terminal);
// The normal ways out (end line, Esc, usage): the hand-back, in screen mode
// on a terminal only (the bytes written to anything else stay as they were),
// after the whole screen when the run came back to the terminal since the
// key poller last looked.
// A failed write is noted as write_standard_output does.
void end_output();
// A signal: the hand-back on a terminal, the colour reset and a line feed
// for the screen written elsewhere, nothing in the other modes.
// Async-signal-safe.
void end_output_signal_safe();

// The run record a signal writes after the cleanup: on standard output in
// json mode, and appended to the --record file.  A handler cannot build one, so the main flow prepares it
// beforehand, one text per ending signal, built by `record_of` from the
// status that signal gives (128 + its number), and refreshes it as the run
// goes on; the handler only writes the bytes, however many.  An empty
// function: no record.
void set_signal_records(const std::function<std::string(int status)>& record_of);
// The routine that prepares them: called by the key poller at most every
// signal_record_refresh, so the record's figures follow the run.  Empty: none.
void set_signal_record_refresher(std::function<void()> refresh);
constexpr std::chrono::milliseconds signal_record_refresh{250};
// Where the handler writes the prepared record: standard output (json mode)
// and the descriptor of the --record file (-1: none).
void set_signal_record_outputs(bool standard_output, int record_fd);
// Prepares the records afresh at once (the refresher set above), where the
// record just changed in what it says of the device: the image saved, the
// read-back begun.
void refresh_signal_records_now();

// While the run holds a device's reservation an ending signal does not end
// it at once: the handler notes the signal, and the main flow, once the
// command in flight has returned, releases the reservation and then dies
// of it (end_if_signal_pending).  `grace` bounds the wait (the command's
// timeout and the release's): when it runs out first the run dies as the
// handler would have, and the reservation is left.  Off: the handler ends
// the run at once, as always.
void defer_ending_signals(bool on);

// Holds the signals that end a run (SIGINT, SIGTERM, SIGHUP, SIGQUIT) while
// it lives, so that a stretch of work is done whole or not begun (the
// renames that put a job's outputs in place); one that came meanwhile is
// acted on as it goes.
class EndingSignalsHeld {
public:
    EndingSignalsHeld();
    ~EndingSignalsHeld();
    EndingSignalsHeld(const EndingSignalsHeld&) = delete;
    EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

private:
    sigset_t before_;
};
void set_ending_grace(std::chrono::milliseconds grace);
// Main flow: when an ending signal is waiting, runs `before_end` (the
// release), prepares the signal's record afresh, and dies of the signal as
// its handler would have.  Nothing otherwise.
void end_if_signal_pending(const std::function<void()>& before_end);
bool ending_signal_pending();

// One key without waiting: its character, 27 for a lone Esc, 0 for none.
// The escape sequence of an arrow or function key is read whole and ignored.
// No key while the run is in the background.
int poll_key();

// Forgets what the key poller has seen (end of input, poll counts), for a
// fresh run in the same process.
void reset_keys();

// A real pause.  Defined alone in platform/pause.cpp, so that a build can
// link its own definition instead (the fuzz targets' does not pause) and
// the library's object file is then never pulled in.
void pause_for(std::chrono::milliseconds duration);

// Named pauses of the program.
constexpr std::chrono::milliseconds readiness_pass_pause{100};
constexpr std::chrono::milliseconds commit_pause{50};

}  // namespace orv7::platform
