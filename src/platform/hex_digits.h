// The value of a hex digit character.  Pure: what to do with a character
// that is no digit is up to the caller (the S-record reader ends the run,
// the manager table refuses its line).
#pragma once

namespace orv7::platform {

// 0-15 for '0'-'9', 'a'-'f' and 'A'-'F'; -1 for any other character.
constexpr int hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace orv7::platform
