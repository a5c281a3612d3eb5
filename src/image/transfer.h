// Image buffer and block transfer: staging, word sums, WRITE BUFFER with
// retries, commit.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace orv7::image {

constexpr uint32_t max_step_size = 16384;
// Room for a block and its fill pattern at the largest step size.
constexpr std::size_t staging_buffer_size = 2 * max_step_size;
constexpr std::size_t line_buffer_size = max_step_size;
// Lines of S-record text are read in pieces of at most 99 characters.
constexpr std::size_t line_piece_size = 100;

struct TransferState {
    uint32_t record_address = 0;
    uint32_t block_address = 0;
    uint32_t fill_position = 0;
    uint32_t stored_count = 0;
    uint32_t sent_sum = 0;
    uint32_t block_sum = 0;
    uint32_t transfer_offset = 0;
    uint32_t transfer_length = 0;
    uint32_t transfer_lba = 0;
    uint32_t transfer_blocks = 0;
    uint32_t commits = 0;         // closing WRITE BUFFERs sent (the device saved the image)
};

inline TransferState transfer;
inline std::array<uint8_t, staging_buffer_size> staging_buffer{};
inline std::array<uint8_t, line_buffer_size> line_buffer{};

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
