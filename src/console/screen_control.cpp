#include "console/screen_control.h"

#include <cstdarg>

#include "platform/screen.h"

namespace orv7::console {

using platform::screen;

void set_color(uint16_t index) {
    static const char* const sequences[8] = {"\x1b[30m", "\x1b[34m", "\x1b[31m", "\x1b[35m",
                                             "\x1b[32m", "\x1b[36m", "\x1b[33m", "\x1b[m"};
    // The mask keeps an index beyond 7 inside the table: 9 gives 1, blue.
    screen().control(sequences[index & 7]);
}

void locate(int16_t column, int16_t row) {
    if (column < 0 || column > 80 || row < 0 || row > 25) return;
    // Two digits suffice after the range check: column 60, row 5 becomes ESC [05;60H.
    char seq[16] = {'\x1b', '[', char('0' + row / 10), char('0' + row % 10), ';',
                    char('0' + column / 10), char('0' + column % 10), 'H', '\0'};
    screen().control(seq);
    // The terminal counts columns from 1 and takes 0 for 1.
    screen().cursor_column(column > 0 ? column - 1 : 0);
}

void clear_screen() { screen().control("\x1b[2J"); }

bool screen_shown() { return screen().mode() == platform::OutputMode::screen; }

void text(std::string_view cp932) { screen().text(cp932); }

void textf(const char* fmt, ...) {
    // Formatted only for the screen: the other modes show none of it.
    if (!screen_shown()) return;
    va_list args;
    va_start(args, fmt);
    std::string s = platform::vformat(fmt, args);
    va_end(args);
    screen().text(s);
}

void raw(std::string_view bytes) { screen().raw(bytes); }

std::string fit_name(std::string_view raw_name, std::size_t width) {
    const std::string name = shown_name(raw_name);
    // With width 8, "LONGNAME.BIN" becomes "~AME.BIN". Below width 2 there is no room for mark and
    // character, so the name stays whole.
    if (name.size() <= width || width < 2) return name;
    std::string shown(1, '~');
    shown.append(name.substr(name.size() - (width - 1)));
    return shown;
}

}  // namespace orv7::console
