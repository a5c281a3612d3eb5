// Renders what the program wrote to its terminal into an 80 x 25 grid of
// cells, each with the colour it was written in, so that a test can say
// "row 20 from column 20 reads ... in red".
#pragma once

#include <array>
#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

namespace orv7::test {

// What ESC[30m..37m and ESC[m select: 30 black, 31 red, 32 green, 33 yellow,
// 34 blue, 35 magenta, 36 cyan; 37, 39, 0 and an empty list give normal.
enum class Colour { black, blue, red, magenta, green, cyan, yellow, normal };

const char* colour_name(Colour colour);
std::ostream& operator<<(std::ostream& out, Colour colour);

class ScreenGrid {
public:
    static constexpr int columns = 80;
    static constexpr int rows = 25;

    // utf8: each UTF-8 code point takes one cell; otherwise every byte does.
    explicit ScreenGrid(std::string_view bytes, bool utf8 = false);

    // Coordinates are the program's: ESC[row;colH puts the cursor on grid
    // column col and row row, counted from 1; 0 acts as 1.
    std::string text_at(int column, int row, std::size_t cells) const;
    // The whole row (80 cells), trailing blanks kept.
    std::string row_text(int row) const;
    // The colour the cell was written with (normal for a cell never written).
    Colour colour_at(int column, int row) const;
    // Number of BEL bytes seen.
    int bells() const { return bells_; }
    // Line feeds at row 25, where a real terminal would have scrolled; the
    // grid does not scroll (the cursor stays on row 25).
    int scrolls() const { return scrolls_; }
    // Escape sequences the grid did not understand (a sign of stray output).
    int unknown_sequences() const { return unknown_sequences_; }
    // Where the output left the terminal: the colour selected last, whether
    // the cursor is shown (ESC[?25h / ESC[?25l), and whether the cursor
    // stands on a fresh line below the 25 rows (the last move was a line
    // feed at row 25, with nothing written or placed after it).
    Colour colour() const { return colour_; }
    bool cursor_visible() const { return cursor_visible_; }
    bool cursor_below_screen() const { return below_screen_; }
    // The grid as 25 numbered lines, for failure messages.
    std::string dump() const;
    // The colours as 25 numbered lines of one letter per cell
    // (k b r m g c y, '.' for normal).
    std::string colour_dump() const;

private:
    struct Cell {
        std::string text = " ";
        Colour colour = Colour::normal;
    };

    void feed(std::string_view bytes, bool utf8);
    void control_sequence(std::string_view parameters, char final);
    void put(std::string cell);
    void line_feed();
    static int to_index(int coordinate, int limit);

    std::array<std::array<Cell, columns>, rows> cells_{};
    int column_ = 0;   // 0-based; columns means "past the end, next character wraps"
    int row_ = 0;      // 0-based
    Colour colour_ = Colour::normal;
    int bells_ = 0;
    int scrolls_ = 0;
    int unknown_sequences_ = 0;
    bool cursor_visible_ = true;
    bool below_screen_ = false;
};

}  // namespace orv7::test
