/*
 * Plays terminal output into a fixed grid in one pass: the constructor calls feed, which splits
 * the bytes into line controls, escape sequences and printable cells and hands them to line_feed,
 * control_sequence and put. These share one cursor and one current colour, so the result depends
 * on the order of the bytes. The queries and dumps only read the finished state. Input that cannot
 * be interpreted is counted rather than reported, which leaves it to the test to decide whether it
 * matters.
 */
#include "support/screen_grid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <vector>

namespace orv7::test {

const char* colour_name(Colour colour) {
    switch (colour) {
    case Colour::black: return "black";
    case Colour::blue: return "blue";
    case Colour::red: return "red";
    case Colour::magenta: return "magenta";
    case Colour::green: return "green";
    case Colour::cyan: return "cyan";
    case Colour::yellow: return "yellow";
    case Colour::normal: return "normal";
    }
    // Reached only by a value that is none of the enumerators.
    return "?";
}

std::ostream& operator<<(std::ostream& out, Colour colour) { return out << colour_name(colour); }

ScreenGrid::ScreenGrid(std::string_view bytes, bool utf8) { feed(bytes, utf8); }

// Turns a coordinate counted from 1 into an array index and clamps it at both ends. With a limit
// of 80, 1 gives 0, 80 gives 79 and 200 gives 79; 0 and the -1 of a missing parameter both give 0.
// The result can therefore index cells_ without another check.
int ScreenGrid::to_index(int coordinate, int limit) {
    if (coordinate < 1) return 0;
    return std::min(coordinate, limit) - 1;
}

// Also returns to column 0, so a bare '\n' starts a new line without a '\r'. On the last row the
// cells stay where they are, and text that follows overwrites that row.
void ScreenGrid::line_feed() {
    column_ = 0;
    if (row_ + 1 < rows) {
        ++row_;
    } else {
        ++scrolls_;
        below_screen_ = true;
    }
}

void ScreenGrid::put(std::string cell) {
    // After the 80th character column_ is 80 and the row has not changed yet. Only an 81st
    // character moves on, so filling row 25 exactly counts no scroll.
    if (column_ >= columns) line_feed();   // the terminal wraps on the next character
    // Must come after the wrap above, since line_feed may just have set the flag.
    below_screen_ = false;
    cells_[row_][column_] = Cell{std::move(cell), colour_};
    ++column_;
}

// Takes what stands between "ESC[" and the final byte. For "20;5" and 'H' the numbers become {20,
// 5}, and the cursor goes to row index 19, column index 4.
void ScreenGrid::control_sequence(std::string_view parameters, char final) {
    std::vector<int> numbers;
    bool empty = true;
    int value = 0;
    bool private_mode = false;
    for (char c : parameters) {
        if (c >= '0' && c <= '9') {
            value = value * 10 + (c - '0');
            // Capped at each digit, so a long run of digits cannot overflow the int.
            if (value > 10000) value = 10000;
            empty = false;
        } else if (c == ';') {
            // -1 marks a parameter left out, which keeps it distinct from a written 0.
            numbers.push_back(empty ? -1 : value);
            value = 0;
            empty = true;
        } else {
            private_mode = true;   // '?', '<', ...: private modes
        }
    }
    // The last parameter has no ';' after it. An empty list thus still yields one -1, and that is
    // what makes ESC[m select the normal colour.
    numbers.push_back(empty ? -1 : value);
    if (private_mode) {
        // Showing and hiding the cursor; any other private mode is unknown.
        if (parameters == "?25" && (final == 'h' || final == 'l')) cursor_visible_ = final == 'h';
        else ++unknown_sequences_;
        return;
    }
    auto number = [&](std::size_t i) { return i < numbers.size() ? numbers[i] : -1; };

    switch (final) {
    case 'H':
    case 'f':
        // A missing row or column goes to index 0, so a plain ESC[H moves to the top left corner.
        row_ = to_index(number(0), rows);
        column_ = to_index(number(1), columns);
        below_screen_ = false;
        break;
    case 'J':
        // Only the whole-screen form is known; ESC[J without a number counts as unknown. The cells
        // become blanks in the normal colour, whatever colour is selected, and the cursor stays
        // where it is.
        if (number(0) == 2) {
            for (auto& row : cells_) row.fill(Cell{});
        } else {
            ++unknown_sequences_;
        }
        break;
    case 'm':
        // Codes apply from left to right and each unknown one is counted by itself: "1;31" adds
        // one unknown and still selects red.
        for (int n : numbers) {
            switch (n) {
            case -1: case 0: case 37: case 39: colour_ = Colour::normal; break;
            case 30: colour_ = Colour::black; break;
            case 31: colour_ = Colour::red; break;
            case 32: colour_ = Colour::green; break;
            case 33: colour_ = Colour::yellow; break;
            case 34: colour_ = Colour::blue; break;
            case 35: colour_ = Colour::magenta; break;
            case 36: colour_ = Colour::cyan; break;
            default: ++unknown_sequences_; break;
            }
        }
        break;
    default:
        ++unknown_sequences_;
        break;
    }
}

void ScreenGrid::feed(std::string_view bytes, bool utf8) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == 0x1b) {
            if (i + 1 < bytes.size() && bytes[i + 1] == '[') {
                // Looks for the final byte, 0x40 to 0x7e, which ends the sequence; everything
                // before it is parameters.
                std::size_t j = i + 2;
                while (j < bytes.size() && !(bytes[j] >= 0x40 && bytes[j] <= 0x7e)) ++j;
                if (j >= bytes.size()) {   // cut off at the end of the output
                    ++unknown_sequences_;
                    return;
                }
                control_sequence(bytes.substr(i + 2, j - (i + 2)), bytes[j]);
                i = j + 1;
            } else {
                ++unknown_sequences_;
                // May step past the end when ESC is the last byte; the loop condition then ends
                // the pass.
                i += 2;   // ESC and one character
            }
            continue;
        }
        switch (c) {
        case '\n': line_feed(); ++i; continue;
        case '\r': column_ = 0; ++i; continue;
        case '\t':
            // Moves to the next multiple of 8 without writing cells: column 7 goes to 8, 8 to 16,
            // and 75 stops at 79. The inner min brings a cursor waiting to wrap back onto the row
            // first.
            column_ = std::min((std::min(column_, columns - 1) / 8 + 1) * 8, columns - 1);
            ++i;
            continue;
        case '\a': ++bells_; ++i; continue;
        case '\b': if (column_ > 0) column_ = std::min(column_, columns) - 1; ++i; continue;
        default: break;
        }
        if (c < 0x20 || c == 0x7f) {   // other controls show nothing
            ++i;
            continue;
        }
        std::size_t length = 1;
        if (utf8 && c >= 0xc0) {
            // The lead byte tells the length, so 0xE2 announces 3 bytes. The loop then takes only
            // continuation bytes that are present: E2 82 41 gives a cell of two bytes, and 'A'
            // gets its own.
            length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
            std::size_t k = 1;
            while (k < length && i + k < bytes.size() &&
                   (static_cast<unsigned char>(bytes[i + k]) & 0xc0) == 0x80)
                ++k;
            length = k;   // a broken sequence keeps the bytes that belong to it
        }
        put(std::string(bytes.substr(i, length)));
        i += length;
    }
}

// Stops at the right edge instead of running on into the next row: 10 cells from column 78 give 3.
// In UTF-8 mode the string can hold more bytes than cells.
std::string ScreenGrid::text_at(int column, int row, std::size_t cells) const {
    if (row < 0 || row > rows || column < 0 || column > columns) {
        ADD_FAILURE() << "text_at(" << column << ", " << row << ") is outside the 80 x 25 screen";
        return {};
    }
    const int r = to_index(row, rows);
    std::string out;
    for (int c = to_index(column, columns); c < columns && cells > 0; ++c, --cells)
        out += cells_[r][c].text;
    return out;
}

std::string ScreenGrid::row_text(int row) const { return text_at(1, row, columns); }

Colour ScreenGrid::colour_at(int column, int row) const {
    if (row < 0 || row > rows || column < 0 || column > columns) {
        ADD_FAILURE() << "colour_at(" << column << ", " << row << ") is outside the 80 x 25 screen";
        return Colour::normal;
    }
    return cells_[to_index(row, rows)][to_index(column, columns)].colour;
}

namespace {

// "07|": the row number the dumps start each line with.  Appended to the
// output rather than built as "0" + std::to_string(r), whose insert at the
// front GCC 12 misreads as an overlapping copy at -O3.
void append_row_label(std::string& out, int row) {
    char label[16];
    std::snprintf(label, sizeof label, "%02d|", row);
    out += label;
}

}  // namespace

std::string ScreenGrid::dump() const {
    std::string out;
    for (int r = 1; r <= rows; ++r) {
        std::string line = row_text(r);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        append_row_label(out, r);
        out += line;
        out += '\n';
    }
    return out;
}

std::string ScreenGrid::colour_dump() const {
    // Indexed by the enumerator's value, so the letters must keep the order of Colour: black is 0
    // and 'k', normal is 7 and '.'.
    static const char letters[] = "kbrmgcy.";
    std::string out;
    for (int r = 0; r < rows; ++r) {
        append_row_label(out, r + 1);
        for (const Cell& cell : cells_[r]) out += letters[static_cast<int>(cell.colour)];
        out += "\n";
    }
    return out;
}

}  // namespace orv7::test
