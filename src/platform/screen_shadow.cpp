/*
 * Keeps a model of the terminal's 80 x 25 cells from the bytes fed to it, and turns that model
 * back into bytes on request. feed() runs each byte through a small state machine: printable bytes
 * go to put(), finished escape sequences to control_sequence(), and both move the same cursor and
 * colour that drawing() later restores. The parse state lives in the object, so a sequence split
 * between two feed() calls is still understood.
 */
#include "platform/screen_shadow.h"

#include <algorithm>
#include <vector>

namespace orv7::platform {

namespace {

// The recursion writes the higher digits first: 25 appends "2", then "5". n must not be negative.
void append_number(std::string& out, int n) {
    if (n >= 10) append_number(out, n / 10);
    out += char('0' + n % 10);
}

// Takes 0-based positions and writes the 1-based ones the terminal expects: row 24, column 0 gives
// ESC[25;1H.
void append_position(std::string& out, int row, int column) {
    out += "\x1b[";
    append_number(out, row + 1);
    out += ';';
    append_number(out, column + 1);
    out += 'H';
}

void append_colour(std::string& out, int8_t colour) {
    if (colour < 0) {
        out += "\x1b[m";
    } else {
        out += "\x1b[3";
        out += char('0' + colour);
        out += 'm';
    }
}

}  // namespace

// The UTF-8 setting is kept; a half-read escape sequence is dropped.
void ScreenShadow::clear() {
    for (auto& row : cells_) row.fill(Cell{});
    row_ = column_ = 0;
    colour_ = normal;
    last_row_ = last_column_ = -1;
    parse_ = Parse::ground;
    parameters_.clear();
}

void ScreenShadow::line_feed() {
    column_ = 0;
    // No cell is open for continuation bytes now; after a scroll the old position would name
    // another row's cell.
    last_row_ = last_column_ = -1;
    if (row_ + 1 < rows) {
        ++row_;
        return;
    }
    // On the last row the contents move up by one and row_ stays at 24.
    std::move(cells_.begin() + 1, cells_.end(), cells_.begin());
    cells_.back().fill(Cell{});
}

void ScreenShadow::put(char byte) {
    const auto b = static_cast<unsigned char>(byte);
    if (utf8_ && b >= 0x80 && b <= 0xBF && last_row_ >= 0) {
        Cell& cell = cells_[std::size_t(last_row_)][std::size_t(last_column_)];
        // A cell holds at most four bytes, the longest UTF-8 character; further continuation bytes
        // are dropped.
        if (cell.size < sizeof cell.bytes) cell.bytes[cell.size++] = byte;
        return;
    }
    // The wrap waits until a character needs it: after the 80th column_ is 80, and only the 81st
    // starts a new row.
    if (column_ >= columns) line_feed();
    Cell& cell = cells_[std::size_t(row_)][std::size_t(column_)];
    cell = Cell{};
    cell.bytes[0] = byte;
    cell.colour = colour_;
    last_row_ = row_;
    last_column_ = column_;
    ++column_;
}

void ScreenShadow::control_sequence(std::string_view parameters, char final) {
    if (!parameters.empty() && (parameters[0] < '0' || parameters[0] > ';')) return;   // private modes
    std::vector<int> numbers{0};
    bool given = false;
    for (char c : parameters) {
        if (c == ';') {
            numbers.push_back(0);
        } else if (c >= '0' && c <= '9') {
            // The cap keeps a long run of digits from overflowing the int.
            numbers.back() = std::min(numbers.back() * 10 + (c - '0'), 10000);
            given = true;
        }
    }
    auto number = [&](std::size_t i) { return i < numbers.size() ? numbers[i] : 0; };
    switch (final) {
    case 'H':
    case 'f':
        // A missing or zero parameter means 1, and large ones stop at the edge: ESC[H goes to row
        // 0, column 0, and ESC[99;5H to row 24, column 4.
        row_ = std::clamp(number(0), 1, rows) - 1;
        column_ = std::clamp(number(1), 1, columns) - 1;
        last_row_ = last_column_ = -1;
        break;
    // A cursor waiting at column 80 counts as the last cell of its row, not the first of the next.
    case 'J': {
        // 0: from the cursor to the end, 1: from the start to the cursor, 2: all.
        const int at = row_ * columns + std::min(column_, columns - 1);
        const int mode = number(0);
        for (int i = 0; i < rows * columns; ++i)
            if (mode == 2 || (mode == 0 && i >= at) || (mode == 1 && i <= at))
                cells_[std::size_t(i / columns)][std::size_t(i % columns)] = Cell{};
        break;
    }
    case 'm':
        if (!given) numbers = {0};
        // Codes apply from left to right, so 0;33 ends at colour 3; codes other than these leave
        // the colour alone.
        for (int n : numbers) {
            if (n == 0 || n == 37 || n == 39) colour_ = normal;
            else if (n >= 30 && n <= 36) colour_ = int8_t(n - 30);
        }
        break;
    default:
        break;
    }
}

void ScreenShadow::feed(std::string_view bytes) {
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        switch (parse_) {
        case Parse::escape:
            if (c == '[') {
                parse_ = Parse::sequence;
                parameters_.clear();
            } else {
                parse_ = Parse::ground;   // a two-byte sequence: nothing on the screen
            }
            continue;
        case Parse::sequence:
            if (b >= 0x40 && b <= 0x7E) {
                parse_ = Parse::ground;
                control_sequence(parameters_, c);
            } else if (parameters_.size() < 32) {
                // Parameters past 32 bytes are dropped, but the sequence still runs to its final
                // byte, so none of it lands on the screen.
                parameters_ += c;
            }
            continue;
        case Parse::ground:
            break;
        }
        switch (c) {
        case '\x1b':
            parse_ = Parse::escape;
            break;
        case '\n':
            line_feed();
            break;
        case '\r':
            column_ = 0;
            last_row_ = last_column_ = -1;
            break;
        case '\b':
            if (column_ > 0) column_ = std::min(column_, columns) - 1;
            break;
        case '\t':
            // Stops are every 8 columns and a tab does not wrap: column 5 goes to 8, column 75 to
            // 79.
            column_ = std::min(columns - 1, (column_ / 8 + 1) * 8);
            break;
        default:
            if (b >= 0x20 && b != 0x7F) put(c);
            break;
        }
    }
}

std::string ScreenShadow::drawing() const {
    std::string out = "\x1b[m\x1b[2J";
    // Follows the colour the terminal has while drawing, so that a colour sequence is written only
    // where it changes.
    int8_t colour = normal;
    const Cell blank{};
    for (int r = 0; r < rows; ++r) {
        const auto& row = cells_[std::size_t(r)];
        // Trailing cells that a cleared screen shows anyway need not be drawn.
        int end = columns;
        while (end > 0) {
            const Cell& cell = row[std::size_t(end - 1)];
            // A blank in another colour ends the trimming too, so its colour is drawn again.
            if (cell.size != 1 || cell.bytes[0] != ' ' || cell.colour != blank.colour) break;
            --end;
        }
        if (end == 0) continue;
        append_position(out, r, 0);
        for (int c = 0; c < end; ++c) {
            const Cell& cell = row[std::size_t(c)];
            if (cell.colour != colour) append_colour(out, colour = cell.colour);
            out.append(cell.bytes, cell.size);
        }
    }
    if (column_ >= columns) {
        // The cursor waits past the last column: writing that cell again
        // leaves the terminal waiting to wrap in the same way.
        const Cell& cell = cells_[std::size_t(row_)][columns - 1];
        append_position(out, row_, columns - 1);
        if (cell.colour != colour) append_colour(out, colour = cell.colour);
        out.append(cell.bytes, cell.size);
    } else {
        append_position(out, row_, column_);
    }
    // Comes last, because drawing the cells may have left another colour than the one new output
    // should continue in.
    if (colour != colour_) append_colour(out, colour_);
    return out;
}

}  // namespace orv7::platform
