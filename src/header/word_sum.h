// The check sum every part of the program takes: big-endian 16-bit words
// added up.  The header, the blocks sent and the blocks written all sum this
// way, and only the low 16 bits are ever shown or checked.
#pragma once

#include <cstdint>
#include <span>

namespace orv7::header {

// An odd last byte counts as the high byte of a word.
inline uint32_t word_sum(std::span<const uint8_t> bytes) {
    uint32_t sum = 0;
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) sum += uint32_t(bytes[i]) << 8 | bytes[i + 1];
    if (i < bytes.size()) sum += uint32_t(bytes[i]) << 8;
    return sum;
}

}  // namespace orv7::header
