// S-record reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "state/settings.h"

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

// A pair of characters that is no hex number, as the hex conversion is
// handed it (sign-extended text bytes).
struct HexFault {
    bool present = false;
    uint16_t high = 0;
    uint16_t low = 0;
};

// One line decoded on its own, nothing drawn and nothing ended: what
// examine_record would do with it, as a verdict.  `code` is 0 for a line
// that passes; otherwise the message code, tag and reason the run ends with
// (`hex` set when the hex conversion is what fails).  A data record whose
// 16 data bytes are no hex numbers passes here: `data_hex` names the pair
// that ends the run once the record is stored.
struct DecodedRecord {
    SrecRecord record;
    uint32_t address = 0;   // S1/S2/S3: the record's address after the bank shift
    uint16_t code = 0;
    const char* tag = "";
    std::string reason;
    HexFault hex;
    HexFault data_hex;
};
DecodedRecord decode_record(const char* line, std::size_t length, const state::RunSettings& settings,
                            std::string_view input_name);

// Examines one line of `length` characters (NUL-terminated) that begins with
// "S": its type digit's value and, for S1/S2/S3, sets the transfer's
// record_address (after the bank shift) and checks the record against
// rom_size (msg_address_abnormal).
SrecRecord examine_record(Transfer& engine, const char* line, std::size_t length);

// The same for a NUL-terminated line; returns the type digit's value.
uint16_t chk_motolora(Transfer& engine, const char* line);

}  // namespace orv7::image
