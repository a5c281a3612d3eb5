// The one plain line on standard error that says why a run failed, in every
// output mode: "orv7dl: <what>".  The screen output written so far goes out
// first, so that on a terminal the two keep their order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orv7::console {

// Written at once, unless lines are held (hold_reasons): then kept for
// write_held_reasons.
void reason_line(std::string_view what);

// The first reason of this run (written or held), "" when none: the run
// record's `reason`.  The first says why the run ended; later ones (the
// failure report's) add to it.
const std::string& first_reason();
// The whole of a reason line that was written elsewhere with no "orv7dl: "
// before it (a manager table's "FILE:LINE: problem"), for the run record:
// the record carries the line as the operator saw it.
void reason_written(std::string_view line);
// The whole first reason line as it stands on standard error.
std::string first_reason_line();
// A new run: no reason yet.
void forget_reasons();

// A line said after the end line, as a device failure's is: kept until
// write_held_reasons (the end routine's caller writes it).
void reason_after_end_line(std::string what);

// While the screen is drawn on a terminal a line written there would land
// inside the screen: the driver holds the lines until the terminal has been
// handed back.
void hold_reasons(bool hold);
bool holding_reasons();
// Writes the lines kept so far, in their order, and forgets them.
void write_held_reasons();

// "<name>: <the system's text for error>" (strerror; a name that is no
// file name, such as a switch word, says so), the name's control
// characters shown as "?" so that a name cannot drive the terminal.
std::string file_reason(std::string_view name, int error);

// A file could not be used as it should: the end line with `code` and the
// name, and after it (when `reason` says something) "orv7dl: NAME: REASON",
// the name shown as on the screen, kept as end_on_file's line is.
[[noreturn]] void end_on_file_reason(uint16_t code, std::string_view name, std::string_view reason);

// A file failed: the end line with `code` and `text_given`, and after it
// the reason line (file_reason), kept until write_held_reasons.  `error` is
// the errno of the failed call, taken by the caller before anything else
// can change it.
[[noreturn]] void end_on_file(uint16_t code, std::string_view name, std::string_view text_given, int error);

}  // namespace orv7::console
