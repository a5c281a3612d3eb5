// S-record reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "console/hex.h"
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
// that passes; otherwise the message code and tag the run ends with (`hex`
// set when the hex conversion is what fails; decoded_reason says it in
// words).  A data record whose 16 data bytes are no hex numbers passes
// here: `data_hex` names the pair that ends the run once it is stored.
struct DecodedRecord {
    SrecRecord record;
    uint32_t address = 0;   // S1/S2/S3: the record's address after the bank shift
    uint16_t code = 0;
    const char* tag = "";
    HexFault hex;
    HexFault data_hex;
};
DecodedRecord decode_record(const char* line, std::size_t length, const state::RunSettings& settings);
// The usual record (S1/S2/S3, its count, address and 16 data bytes all hex,
// within the image) decoded in one walk, inline: every line of an input
// passes here.  False, with `d` unspecified, for anything else, which
// decode_record then judges.
inline bool decode_usual_record(const char* line, std::size_t length, const state::RunSettings& s,
                                SrecRecord& record, uint32_t& address) {
    const char kind = length > 1 ? line[1] : '\0';
    if (line[0] != 'S' || kind < '1' || kind > '3') return false;
    const std::size_t address_bytes = std::size_t(kind - '0') + 1;
    const std::size_t head = 1 + address_bytes;
    uint8_t field[1 + 4];
    if (length < 2 + 2 * (head + 16) || !console::decode_hex_pairs(line + 2, field, head) ||
        !console::decode_hex_16(line + 2 + 2 * head, record.data))
        return false;
    uint32_t at = 0;
    for (std::size_t i = 1; i <= address_bytes; ++i) at = at << 8 | field[i];
    if (s.address_shift_mode == 1) at += s.address_shift;
    if (s.address_shift_mode == 2) at -= s.address_shift;
    const uint16_t count = uint16_t(field[0] - uint16_t(address_bytes + 1));
    if (uint64_t(count) + at > s.rom_size) return false;
    record.line = line;
    record.length = length;
    record.type = uint16_t(kind - '0');
    record.data_decoded = true;
    address = at;
    return true;
}
// The reason line of a line that fails (code != 0), without "orv7dl: ".
std::string decoded_reason(const DecodedRecord& decoded, const state::RunSettings& settings,
                           std::string_view input_name);

// Examines one line of `length` characters (NUL-terminated) that begins with
// "S": its type digit's value and, for S1/S2/S3, sets the transfer's
// record_address (after the bank shift) and checks the record against
// rom_size (msg_address_abnormal).
SrecRecord examine_record(Transfer& engine, const char* line, std::size_t length);

// The same for a NUL-terminated line; returns the type digit's value.
uint16_t chk_motolora(Transfer& engine, const char* line);

}  // namespace orv7::image
