// Big-endian fields, as SCSI and the S-records lay them out, and the
// little-endian ones of the request block's head.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace orv7::platform {

// Reads n (1-4) bytes at `at` as one big-endian number.
inline uint32_t read_be(std::span<const uint8_t> bytes, std::size_t at, std::size_t n) {
    uint32_t value = 0;
    for (std::size_t i = 0; i < n; ++i) value = value << 8 | bytes[at + i];
    return value;
}
inline uint32_t read_be16(std::span<const uint8_t> b, std::size_t at) { return read_be(b, at, 2); }
inline uint32_t read_be24(std::span<const uint8_t> b, std::size_t at) { return read_be(b, at, 3); }
inline uint32_t read_be32(std::span<const uint8_t> b, std::size_t at) { return read_be(b, at, 4); }

// Writes the low n (1-4) bytes of `value` at `at`, most significant first.
inline void write_be(std::span<uint8_t> bytes, std::size_t at, std::size_t n, uint32_t value) {
    for (std::size_t i = 0; i < n; ++i) bytes[at + i] = uint8_t(value >> (8 * (n - 1 - i)));
}

// Reads n (1-4) bytes at `at` as one little-endian number.
inline uint32_t read_le(std::span<const uint8_t> bytes, std::size_t at, std::size_t n) {
    uint32_t value = 0;
    for (std::size_t i = n; i > 0; --i) value = value << 8 | bytes[at + i - 1];
    return value;
}
inline uint32_t read_le32(std::span<const uint8_t> b, std::size_t at) { return read_le(b, at, 4); }

// Writes the low n (1-4) bytes of `value` at `at`, least significant first.
inline void write_le(std::span<uint8_t> bytes, std::size_t at, std::size_t n, uint32_t value) {
    for (std::size_t i = 0; i < n; ++i) bytes[at + i] = uint8_t(value >> (8 * i));
}

}  // namespace orv7::platform
