// The sixteen-line revision report.
#pragma once

#include <cstdint>

namespace orv7::header {

inline uint32_t header_sum = 0;
inline bool revision_reported = false;

void disp_rev(uint16_t argument);

}  // namespace orv7::header
