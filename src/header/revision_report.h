// The revision report that tracing (/TS) shows after every block: the
// header's fields, the files of the run and the region sums so far.
#pragma once

#include <cstdint>

namespace orv7::header {

void disp_rev(uint16_t argument);

}  // namespace orv7::header
