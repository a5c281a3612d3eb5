// Placeholder until the block transfer lands.
#include "image/transfer.h"
#include "image/srec_reader.h"
#include "header/download_header.h"
#include "jobs/jobs.h"
#include "console/messages.h"

namespace orv7::image {
// Adds big-endian 16-bit words; an odd last byte counts as the high half of a word. The bytes
// 0x12, 0x34, 0x56 give 0x1234 + 0x5600 = 0x6834.
uint32_t word_sum(std::span<const uint8_t> bytes) {
    uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) sum += uint32_t(bytes[i]) << 8 | bytes[i + 1];
    if (bytes.size() % 2) sum += uint32_t(bytes.back()) << 8;
    return sum;
}
// Gives 0xFF for every pattern number, so no number is reported as selecting none.
int fill_pattern_byte(uint16_t) { return 0xFF; }
void store_data(uint16_t, const char*) {}
uint32_t send_block(uint32_t) { return 0; }
void trans_write() {}
void memory_copy(uint32_t, uint32_t, uint32_t) {}
void fill_image(uint32_t, uint32_t, uint16_t) {}
uint16_t chk_motolora(const char*) { return 0; }
}  // namespace orv7::image
namespace orv7::header {
void read_rev(platform::InputFile*) {}
void make_up_header() {}
}  // namespace orv7::header
namespace orv7::jobs {
// Ends the run with code 27 before any data is moved.
void down_load() { console::exit_message(27, "[down_load]"); }
}  // namespace orv7::jobs
