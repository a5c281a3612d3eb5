/*
 * Builds the 18 sense bytes from zeros, setting just the fields the emulated devices report.
 */
#include "emulator/sense.h"

#include "platform/bytes.h"

namespace orv7::emulator {

std::vector<uint8_t> fixed_sense(uint8_t key, AdditionalSense asc, std::optional<uint32_t> information) {
    std::vector<uint8_t> s(fixed_sense_length, 0);
    s[0] = information ? 0xF0 : 0x70;
    s[2] = key & 0x0F;
    if (information) platform::write_be(s, 3, 4, *information);
    // Counts the bytes after this one: 18 - 8 = 10.
    s[7] = 10;
    s[12] = asc.code;
    s[13] = asc.qualifier;
    return s;
}

}  // namespace orv7::emulator
