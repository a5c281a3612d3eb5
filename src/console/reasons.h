// The one plain line on standard error that says why a run failed, in every
// output mode: "orv7dl: <what>".  The screen output written so far goes out
// first, so that on a terminal the two keep their order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orv7::console {

void reason_line(std::string_view what);

// "<name>: <the system's text for error>" (strerror; a name that is no
// file name, such as a switch word, says so), the name's control
// characters shown as "?" so that a name cannot drive the terminal.
std::string file_reason(std::string_view name, int error);

// A file failed: the reason line (file_reason), then the end line with
// `code` and `text_given`.  `error` is the errno of the failed call, taken
// by the caller before anything else can change it.
[[noreturn]] void end_on_file(uint16_t code, std::string_view name, std::string_view text_given, int error);

}  // namespace orv7::console
