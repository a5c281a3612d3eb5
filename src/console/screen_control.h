// Colour, cursor and clearing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/shown_name.h"

namespace orv7::console {

// Colour indexes of the program (not ANSI numbers).
enum Colour : uint16_t {
    black = 0, blue = 1, red = 2, magenta = 3, green = 4, cyan = 5, yellow = 6, normal = 7
};

void set_color(uint16_t index);
// Column 0-80, row 0-25; anything else writes nothing.
void locate(int16_t column, int16_t row);
void clear_screen();

// Whether the screen routines reach standard output (screen mode): the
// panel's texts are formatted only then, a block's worth of work otherwise.
bool screen_shown();

// Shorthands over the screen writer: program text, printf-style program text,
// and external text (file names, input lines) written unconverted.
void text(std::string_view cp932);
void textf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void raw(std::string_view bytes);

// A name as the screen and the messages show it (control characters as
// "?"): the host adapters show names the same way.
using platform::shown_name;

// A name shown in a fixed field (control characters as "?"): a longer name
// is shown by its last characters behind a mark, so the layout holds.
std::string fit_name(std::string_view name, std::size_t width);

}  // namespace orv7::console
