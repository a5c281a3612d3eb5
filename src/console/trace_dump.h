// The DUMP panel: the first 32 bytes of the image buffer.
#pragma once

namespace orv7::console {

void dump_data();

}  // namespace orv7::console
