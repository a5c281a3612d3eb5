#include "console/hex.h"

#include <cstdio>
#include <string>

#include "console/messages.h"
#include "console/reasons.h"
#include "console/screen_control.h"

namespace orv7::console {

namespace {

// 'a'-'f' (0x61-0x66) become 'A'-'F' by taking off 0x20; other characters stay as they are.
uint16_t fold(uint16_t c) { return (c >= 0x61 && c <= 0x66) ? uint16_t(c - 0x20) : c; }

}  // namespace

std::string to_hex_reason(uint16_t high, uint16_t low, std::string_view source) {
    high = fold(high);
    low = fold(low);
    char bytes[48];
    std::snprintf(bytes, sizeof bytes, "the bytes 0x%02X 0x%02X are", unsigned(high & 0xFF), unsigned(low & 0xFF));
    std::string what = std::string(bytes) + " no pair of hex digits (0-9, A-F)";
    if (!source.empty()) what = shown_name(source) + ": " + what + ", which an S-record line holds";
    return what;
}

namespace detail {

void to_hex_failed(uint16_t high, uint16_t low, std::string_view source) {
    // A switch has said its own reason by now; anything else is the hex of
    // an input file's S-record line.
    std::string reason;
    if (console::first_reason().empty()) reason = to_hex_reason(high, low, source);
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
        if (!reason.empty()) platform::end_with_reason(platform::msg_asc_to_hex_abnormal, "[to_hex]", std::move(reason));
        platform::exit_message(platform::msg_asc_to_hex_abnormal, "[to_hex]");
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
    platform::exit_message(platform::msg_hex_to_asc_abnormal, "[to_asc]");
}

}  // namespace orv7::console
