// S-record reader.
#pragma once

#include <cstdint>

namespace orv7::image {

// Examines one NUL-terminated line that begins with "S": returns its type
// digit's value and, for S1/S2/S3, sets record_address (after the bank
// shift) and checks the record against rom_size (msg_address_abnormal).
uint16_t chk_motolora(const char* line);

}  // namespace orv7::image
