// Keys and the terminal: raw keyboard mode for the run, restored on every way out.
#pragma once

#include <chrono>

namespace orv7::platform {

// Puts a terminal on standard input into non-canonical, no-echo mode and
// installs the signal handlers (SIGINT, SIGTERM, SIGHUP: restore, remove
// temporary files, exit 130).  Safe to call when stdin is no terminal.
void terminal_start();
// Restores the terminal's modes (idempotent).
void terminal_restore();

// One key without waiting: its character, 27 for a lone Esc, 0 for none.
// The escape sequence of an arrow or function key is read whole and ignored.
int poll_key();

// Forgets what the key poller has seen (end of input, poll counts), for a
// fresh run in the same process.
void reset_keys();

// A real pause.
void pause_for(std::chrono::milliseconds duration);

// Named pauses of the program.
constexpr std::chrono::milliseconds readiness_pass_pause{100};
constexpr std::chrono::milliseconds commit_pause{50};

}  // namespace orv7::platform
