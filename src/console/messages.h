// The message table and the end routine.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace orv7::console {

constexpr std::size_t message_count = 39;
extern const std::array<const char*, message_count> message_table;

// Writes the end line and ends the run (exit status 0 for code 0, 1 for
// every other code) with a ProcessEnd that carries the code; the driver
// shows the device's sense data after the end line for codes 23-28.
[[noreturn]] void exit_message(uint16_t code, std::string_view text);

// n + 1 bell characters.
void beep(int n);

// Code page 932 marks of the end line.
constexpr std::string_view circle_mark = "(\x81\x9B)";
constexpr std::string_view cross_mark = "(\x81\x7E)";

}  // namespace orv7::console
