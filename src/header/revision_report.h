// The revision report that tracing (/TS) shows after every block: the
// header's fields, the files of the run and the region sums so far.
#pragma once

#include <cstdint>

#include "state/records.h"

namespace orv7::header {

// Shows the report of `run` (its header record takes the report's variant,
// and the first report takes the header's sum).
void disp_rev(state::Run& run, uint16_t argument);

}  // namespace orv7::header
