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

std::vector<uint8_t> descriptor_sense(std::span<const uint8_t> fixed) {
    auto at = [&](std::size_t i) -> uint8_t { return i < fixed.size() ? fixed[i] : 0; };
    std::vector<uint8_t> s{0x72, uint8_t(at(2) & 0x0F), at(12), at(13), 0, 0, 0, 0};
    if (at(0) & 0x80) {
        // Information descriptor: type 0, 10 bytes, VALID, an 8-byte field.
        const uint8_t descriptor[12] = {0x00, 0x0A, 0x80, 0, 0, 0, 0, 0, at(3), at(4), at(5), at(6)};
        for (const uint8_t b : descriptor) s.push_back(b);   // (insert: a false -Warray-bounds of GCC 12 at -O3)
    }
    s[7] = uint8_t(s.size() - 8);
    return s;
}

}  // namespace orv7::emulator
