// The one plain line on standard error that says why a run failed, in every
// output mode: "orv7dl: <what>".  The screen output written so far goes out
// first, so that on a terminal the two keep their order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/process_end.h"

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

// While the screen is drawn on a terminal a line written there would land
// inside the screen: the driver holds the lines until the terminal has been
// handed back.
void hold_reasons(bool hold);
bool holding_reasons();
// Writes the lines kept so far, in their order, and forgets them.
void write_held_reasons();

using platform::file_reason;

// The reason lines a run's end carries (ProcessEnd's said_before, said
// now, and said_after, kept for write_held_reasons), as the routine that
// met the failure would have said them.
void say_end_reasons(const platform::ProcessEnd& end);

}  // namespace orv7::console
