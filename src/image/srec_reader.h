// S-record reader.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orv7::image {

// One line as examined: its type and, for an S1/S2/S3 record whose count,
// address and 16 data bytes are all hex pairs, the data bytes, decoded in
// the same walk as the address.
struct SrecRecord {
    uint16_t type = 0;
    const char* line = nullptr;
    std::size_t length = 0;   // up to the line's terminating NUL
    bool data_decoded = false;
    uint8_t data[16] = {};
};

class Transfer;

// Examines one line of `length` characters (NUL-terminated) that begins with
// "S": its type digit's value and, for S1/S2/S3, sets the transfer's
// record_address (after the bank shift) and checks the record against
// rom_size (msg_address_abnormal).
SrecRecord examine_record(Transfer& engine, const char* line, std::size_t length);

// The same for a NUL-terminated line; returns the type digit's value.
uint16_t chk_motolora(Transfer& engine, const char* line);

}  // namespace orv7::image
