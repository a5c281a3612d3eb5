// The sixteen-line revision report.
#pragma once

#include <cstdint>

namespace orv7::header {

void disp_rev(uint16_t argument);

}  // namespace orv7::header
