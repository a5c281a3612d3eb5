// Hex digit conversion.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/hex_digits.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orv7::console {

namespace detail {
constexpr std::array<int8_t, 256> make_hex_digit_values() {
    std::array<int8_t, 256> values{};
    for (unsigned c = 0; c < 256; ++c) values[c] = int8_t(platform::hex_digit(static_cast<unsigned char>(c)));
    return values;
}
// Value of each byte as a hex digit (either case), -1 for any other byte:
// a table, because every byte of an S-record input is looked up here.
inline constexpr std::array<int8_t, 256> hex_digit_value = make_hex_digit_values();
// Shows both characters and ends the run with msg_asc_to_hex_abnormal.
[[noreturn]] void to_hex_failed(uint16_t high, uint16_t low, std::string_view source);
}  // namespace detail

// Two hex digit characters (either case) to their byte value.  Characters
// arrive sign-extended, as the text bytes were widened.  A character that is
// no hex digit shows both characters and ends the run with
// msg_asc_to_hex_abnormal; `source` names the file the pair was read from
// (none for a switch word, which says its own reason).
// Inline: every byte of an S-record input passes through here.
inline uint16_t to_hex(uint16_t high, uint16_t low, std::string_view source = {}) {
    if (high < 256 && low < 256) {
        const int h = detail::hex_digit_value[high];
        const int l = detail::hex_digit_value[low];
        if ((h | l) >= 0) return uint16_t(h * 16 + l);
    }
    detail::to_hex_failed(high, low, source);
}
// Decodes n pairs of hex digits at `text` into `out`; false (with `out`
// unspecified) when any character is no hex digit, so that the caller can
// take the character-by-character path that reports the failure.
inline bool decode_hex_pairs(const char* text, uint8_t* out, std::size_t n) {
    int bad = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const int h = detail::hex_digit_value[static_cast<unsigned char>(text[2 * k])];
        const int l = detail::hex_digit_value[static_cast<unsigned char>(text[2 * k + 1])];
        bad |= h | l;
        out[k] = uint8_t(h << 4 | l);
    }
    return bad >= 0;
}

// Decodes the 16 pairs of hex digits (32 characters) at `text` into `out`,
// as decode_hex_pairs does: the data of a whole S-record, 16 digits at a
// time where the processor allows.
inline bool decode_hex_16(const char* text, uint8_t* out) {
#if defined(__SSE2__)
    bool good = true;
    for (int half = 0; half < 2; ++half) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 16 * half));
        // 'A'-'F' and 'a'-'f' alike; bytes of 0x80 and above compare as
        // negative and are neither digits nor letters.
        const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
        const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)),
                                            _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
        const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(folded, _mm_set1_epi8('a' - 1)),
                                             _mm_cmplt_epi8(folded, _mm_set1_epi8('f' + 1)));
        good &= _mm_movemask_epi8(_mm_or_si128(digit, letter)) == 0xFFFF;
        const __m128i value = _mm_or_si128(_mm_and_si128(digit, _mm_sub_epi8(v, _mm_set1_epi8('0'))),
                                           _mm_andnot_si128(digit, _mm_sub_epi8(folded, _mm_set1_epi8('a' - 10))));
        // First digit of each pair in the low byte of a 16-bit lane.
        const __m128i high = _mm_and_si128(value, _mm_set1_epi16(0x00FF));
        const __m128i low = _mm_srli_epi16(value, 8);
        const __m128i bytes = _mm_or_si128(_mm_slli_epi16(high, 4), low);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 8 * half), _mm_packus_epi16(bytes, bytes));
    }
    return good;
#else
    return decode_hex_pairs(text, out, 16);
#endif
}

// The reason line of a pair that is no hex number, as to_hex says it.
std::string to_hex_reason(uint16_t high, uint16_t low, std::string_view source);

// Convenience for text bytes: widens with sign extension as the callers do.
inline uint16_t to_hex_chars(char high, char low, std::string_view source = {}) {
    return to_hex(uint16_t(int16_t(static_cast<signed char>(high))),
                  uint16_t(int16_t(static_cast<signed char>(low))), source);
}
// A value 0-15 to its upper-case hex digit; anything else ends with msg_hex_to_asc_abnormal.
uint16_t to_asc(uint16_t value);

}  // namespace orv7::console
