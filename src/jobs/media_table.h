// The supported MO media and their firmware areas.
#pragma once

#include <array>
#include <cstdint>

namespace orv7::jobs {

struct Medium {
    uint16_t detection;          // bits 8-19 of the last logical block address
    const char* label;           // "Media[ 128MB ]"
    uint32_t block_length;
    std::array<uint32_t, 4> area_start;   // area 1 of the 640 MB medium: LBA 28
};

extern const std::array<Medium, 4> media_table;

// Sets detected_medium (1-4, or 0) from the READ CAPACITY data at the start
// of the image buffer and returns the entry, or nullptr.
const Medium* detect_medium();

}  // namespace orv7::jobs
