// The DUMP panel: the first 32 bytes of the image buffer.
#pragma once

#include <cstdint>
#include <span>

namespace orv7::console {

// `image_buffer` holds at least 32 bytes.
void dump_data(std::span<const uint8_t> image_buffer);

}  // namespace orv7::console
