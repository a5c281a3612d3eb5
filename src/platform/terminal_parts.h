// What the three halves of the terminal's code share: the keys and
// termios (terminal.cpp), the signal handlers (signals.cpp) and the record
// a signal writes (signal_record.cpp).  Not for other callers.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstddef>

namespace orv7::platform::terminal_parts {

// The signals that end a run; each is held while the handler runs.
inline constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The operator's modes back, when the run set its own and holds the
// terminal.  In the background the modes are left alone: the shell that has
// the terminal sets its own.  Async-signal-safe.
void give_back_keys_signal_safe();
// SIGCONT came: the terminal may be the run's again (fg), its modes and
// screen as someone else left them.  Async-signal-safe.
void note_continued_signal_safe();

// Installs the handlers of the ending and job-control signals and of an
// exception nothing catches (terminal_start).
void install_signal_handlers();

// Writes all of it to standard output, as far as it goes.  Async-signal-safe.
void write_all_signal_safe(const char* bytes, std::size_t size);
// Plain mode's last line, naming the signal (when set_signal_line is on),
// and the prepared record of `sig`.  Async-signal-safe.
void write_signal_line(int sig);
void write_signal_record(int sig);
void set_signal_line(bool on);
// Prepares the records afresh: when signal_record_refresh has passed since
// the last time (the key poller's look), or at once without noting the
// time (the main flow's end by a deferred signal).
void refresh_signal_records_if_due(std::chrono::steady_clock::time_point now);
void refresh_signal_records();
// Forgets the records, their refresher and outputs (reset_keys).
void reset_signal_records();

}  // namespace orv7::platform::terminal_parts
