// What the screen shows: the 80 x 25 cells the writer's bytes drew, kept so
// that the whole screen can be drawn again when the run comes back to its
// terminal (fg after Ctrl-Z), as full-screen programs do.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace orv7::platform {

class ScreenShadow {
public:
    static constexpr int columns = 80;
    static constexpr int rows = 25;

    // Follows the bytes as a terminal shows them: cursor moves (ESC[r;cH),
    // clearing (ESC[2J), colours (ESC[3Xm, ESC[m), line feeds with a
    // carriage return (as the terminal's output processing makes them), the
    // wrap after column 80 and the scroll below row 25.  With `utf8` a
    // character's continuation bytes share its cell.
    void feed(std::string_view bytes);
    // The bytes that draw every cell again on a cleared screen and leave the
    // colour and the cursor where the fed bytes left them.
    std::string drawing() const;
    void set_utf8(bool on) { utf8_ = on; }
    // A blank screen, cursor at the top left, normal colour.
    void clear();

private:
    static constexpr int8_t normal = -1;   // else 0-7, the colour of ESC[3Xm
    struct Cell {
        char bytes[4] = {' ', 0, 0, 0};
        uint8_t size = 1;
        int8_t colour = normal;
    };

    void control_sequence(std::string_view parameters, char final);
    void put(char byte);
    void line_feed();

    std::array<std::array<Cell, columns>, rows> cells_{};
    int row_ = 0;
    int column_ = 0;   // columns: past the end, the next character wraps
    int8_t colour_ = normal;
    bool utf8_ = false;
    // The cell the last character went to, for its continuation bytes.
    int last_row_ = -1, last_column_ = -1;
    enum class Parse : uint8_t { ground, escape, sequence } parse_ = Parse::ground;
    std::string parameters_;
};

}  // namespace orv7::platform
