// The message table and the end routine.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/process_end.h"

namespace orv7::console {

// The message codes, the end routine and the end value are the platform's,
// so that every routine can end the run without the console; the console
// keeps the table's texts and draws the end line.
using platform::MessageCode;
using enum platform::MessageCode;
using platform::exit_message;
using platform::is_device_failure;
using platform::message_count;

extern const std::array<const char*, message_count> message_table;

// The end line as the end routine's code and text make it: in plain output
// the kept revision report, then the line; on the screen the line at row
// 20, red with six bells for a failure, yellow for the normal end.  The
// driver draws it once, when the run's end reaches it.
void draw_end_line(uint16_t code, std::string_view text);

// n + 1 bell characters.
void beep(int n);

// Code page 932 marks of the end line.
constexpr std::string_view circle_mark = "(\x81\x9B)";
constexpr std::string_view cross_mark = "(\x81\x7E)";

}  // namespace orv7::console
