// Image buffer and block transfer: staging, word sums, WRITE BUFFER with
// retries, commit.
#pragma once

#include <cstdint>
#include <span>

namespace orv7::image {

// Word sum of big-endian 16-bit words (an odd last byte counts as high byte).
uint32_t word_sum(std::span<const uint8_t> bytes);

// The byte of fill pattern `pattern` (0-9); -1 for a number that selects none.
int fill_pattern_byte(uint16_t pattern);

void store_data(uint16_t type, const char* line);
uint32_t send_block(uint32_t offset);
void trans_write();
void memory_copy(uint32_t source, uint32_t destination, uint32_t count);
void fill_image(uint32_t from, uint32_t to, uint16_t pattern);

}  // namespace orv7::image
