/*
 * Turns two hex digit characters into a byte, and a value of 0-15 into its digit; input that fits
 * neither is displayed and ends the run.
 */
#include "image/hex.h"

#include "console/messages.h"
#include "console/screen_control.h"

namespace orv7::image {

namespace {

// Only 0x61-0x66 move, down to 0x41-0x46; a sign-extended character such as 0xFFE1 passes
// unchanged and then fails in digit_value.
uint16_t fold(uint16_t c) { return (c >= 0x61 && c <= 0x66) ? uint16_t(c - 0x20) : c; }

// The digit's value, or -1.
int digit_value(uint16_t c) {
    if (c >= 0x41 && c <= 0x46) return c - 0x37;
    if (c >= 0x30 && c <= 0x39) return c - 0x30;
    return -1;
}

}  // namespace

uint16_t to_hex(uint16_t high, uint16_t low) {
    high = fold(high);
    low = fold(low);
    const int h = digit_value(high);
    const int l = h < 0 ? -1 : digit_value(low);
    if (h < 0 || l < 0) {
        console::locate(2, 19);
        console::set_color(console::cyan);
        console::textf("high(%02x)", unsigned(high));
        console::locate(2, 20);
        console::set_color(console::green);
        console::textf("low (%02x)", unsigned(low));
        console::set_color(console::normal);
        console::exit_message(16, "[to_hex]");
    }
    // At most 15 * 16 + 15 = 255; '4' and 'f' give 4 * 16 + 15 = 0x4F.
    return uint16_t(h * 16 + l);
}

uint16_t to_asc(uint16_t value) {
    if (value >= 10 && value <= 15) return uint16_t(value + 0x37);
    if (value <= 9) return uint16_t(value + 0x30);
    console::locate(2, 20);
    console::set_color(console::green);
    console::textf("data(%02x)", unsigned(value));
    console::set_color(console::normal);
    console::exit_message(17, "[to_asc]");
}

}  // namespace orv7::image
