// Hex digit conversion.
#pragma once

#include <cstdint>

namespace orv7::image {

// Two hex digit characters (either case) to their byte value.  Characters
// arrive sign-extended, as the text bytes were widened.  A character that is
// no hex digit shows both characters and ends the run with code 16.
uint16_t to_hex(uint16_t high, uint16_t low);
// Convenience for text bytes: widens with sign extension as the callers do.
inline uint16_t to_hex_chars(char high, char low) {
    return to_hex(uint16_t(int16_t(static_cast<signed char>(high))),
                  uint16_t(int16_t(static_cast<signed char>(low))));
}
// A value 0-15 to its upper-case hex digit; anything else ends with code 17.
uint16_t to_asc(uint16_t value);

}  // namespace orv7::image
