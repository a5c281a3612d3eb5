#include "console/hex.h"

#include "console/messages.h"
#include "console/screen_control.h"

namespace orv7::console {

namespace {

uint16_t fold(uint16_t c) { return (c >= 0x61 && c <= 0x66) ? uint16_t(c - 0x20) : c; }

}  // namespace

namespace detail {

void to_hex_failed(uint16_t high, uint16_t low) {
    high = fold(high);
    low = fold(low);
    {
        console::locate(2, 19);
        console::set_color(console::cyan);
        console::textf("high(%02x)", unsigned(high));
        console::locate(2, 20);
        console::set_color(console::green);
        console::textf("low (%02x)", unsigned(low));
        console::set_color(console::normal);
        console::exit_message(console::msg_asc_to_hex_abnormal, "[to_hex]");
    }
}

}  // namespace detail

uint16_t to_asc(uint16_t value) {
    if (value >= 10 && value <= 15) return uint16_t(value + 0x37);
    if (value <= 9) return uint16_t(value + 0x30);
    console::locate(2, 20);
    console::set_color(console::green);
    console::textf("data(%02x)", unsigned(value));
    console::set_color(console::normal);
    console::exit_message(console::msg_hex_to_asc_abnormal, "[to_asc]");
}

}  // namespace orv7::console
