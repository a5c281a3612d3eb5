// Where the parts of a firmware image lie: what the jobs, the transfer
// engine and the status panel all count by, so each figure has one name.
#pragma once

#include <cstdint>

#include "state/settings.h"

namespace orv7::state {

// The download header that goes before the firmware, in files and on the device.
constexpr uint32_t header_size = 64;

// The vector area is the image's first 0x4000 bytes; the vector load job
// sends nothing above it.
constexpr uint32_t vector_area_end = 0x4000;

// What the vector load sends: its header, then the vector area.
constexpr uint32_t vector_load_end = vector_area_end + header_size;

// What a download sends: its header, then the firmware from the vector
// address up to the ROM's end.  Fixed-width arithmetic: a vector address
// above the ROM size wraps, as the panel has always shown it.
constexpr uint32_t download_end(const RunSettings& s) { return s.rom_size - s.vector_address + header_size; }

}  // namespace orv7::state
