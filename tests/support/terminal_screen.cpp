#include "support/terminal_screen.h"

#include <gtest/gtest.h>
#include <vterm.h>

#include <cstdio>
#include <utility>

namespace orv7::test {

namespace {

// Stand-ins for code page 932's double-byte characters: CJK ideographs,
// which every terminal shows two cells wide.
constexpr uint32_t first_stand_in = 0x4E00;

// The gap from 0xA0 to 0xDF is left out because the katakana there are single bytes.
bool is_cp932_lead(unsigned char c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }

// Splits the code point into groups of six bits below a lead byte that tells the length: 0x4E00
// becomes E4 B8 80.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | cp >> 6);
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | cp >> 12);
        out += char(0x80 | (cp >> 6 & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | cp >> 18);
        out += char(0x80 | (cp >> 12 & 0x3F));
        out += char(0x80 | (cp >> 6 & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

int on_settermprop(VTermProp prop, VTermValue* value, void* user) {
    if (prop == VTERM_PROP_CURSORVISIBLE) static_cast<TerminalScreen*>(user)->note_cursor_visible(value->boolean);
    return 1;
}

int on_bell(void* user) {
    static_cast<TerminalScreen*>(user)->note_bell();
    return 1;
}

// Called with a line that leaves the top of the screen. It goes through chars_text like the
// visible cells, so its double-byte characters come back as their own bytes too.
int on_pushline(int count, const VTermScreenCell* cells, void* user) {
    auto* term = static_cast<TerminalScreen*>(user);
    std::string line;
    for (int i = 0; i < count; ++i) line += term->chars_text(cells[i].chars, VTERM_MAX_CHARS_PER_CELL);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    term->note_scroll(std::move(line));
    return 1;
}

// libvterm keeps a pointer to this table, so it must outlive every terminal. The entries not set
// stay null and are skipped.
const VTermScreenCallbacks callbacks = [] {
    VTermScreenCallbacks c{};
    c.settermprop = on_settermprop;
    c.bell = on_bell;
    c.sb_pushline = on_pushline;
    return c;
}();

// Unlike ScreenGrid's queries, 0 is outside here.
bool inside(int column, int row) { return column >= 1 && column <= 80 && row >= 1 && row <= 25; }

}  // namespace

TerminalScreen::TerminalScreen(std::string_view bytes, Charset charset) : vt_(vterm_new(rows, columns)) {
    // Holds for both charsets, because code page 932 input is translated to UTF-8 before it is
    // written.
    vterm_set_utf8(vt_, 1);
    VTermScreen* screen = vterm_obtain_screen(vt_);
    vterm_screen_set_callbacks(screen, &callbacks, this);
    // libvterm wants a reset before the first input.
    vterm_screen_reset(screen, 1);

    std::string fed;
    if (charset == Charset::utf8) {
        fed = bytes;
    } else {
        std::map<std::string, uint32_t> known;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(bytes[i]);
            if (is_cp932_lead(c) && i + 1 < bytes.size()) {
                const std::string pair(bytes.substr(i, 2));
                // The size is taken before the insertion, so the first pair gets 0x4E00 and the
                // next new one 0x4E01. A pair seen before keeps its number, and the one offered
                // here is dropped.
                auto [at, added] = known.emplace(pair, first_stand_in + uint32_t(known.size()));
                // The reverse table, for reading cells back.
                if (added) stand_ins_[at->second] = pair;
                append_utf8(fed, at->second);
                // Skips the second byte, which can lie in the ASCII range and would otherwise be
                // fed as a character of its own.
                ++i;
            } else if (c >= 0x80) {
                fed += '?';   // a single-byte katakana or a stray byte: one cell
            } else {
                fed += char(c);
            }
        }
    }
    // Must follow the whole translation: lines can scroll off during this call, and on_pushline
    // needs stand_ins_ complete to read them.
    vterm_input_write(vt_, fed.data(), fed.size());
    vterm_screen_flush_damage(screen);
}

TerminalScreen::~TerminalScreen() { vterm_free(vt_); }

std::string TerminalScreen::cell_text(int column, int row) const {
    VTermScreenCell cell{};
    vterm_screen_get_cell(vterm_obtain_screen(vt_), VTermPos{row - 1, column - 1}, &cell);
    return chars_text(cell.chars, VTERM_MAX_CHARS_PER_CELL);
}

std::string TerminalScreen::chars_text(const uint32_t* chars, int count) const {
    // Giving nothing here makes a wide character appear once in a row's text. A code page 932 pair
    // then counts two bytes for its two cells, so byte offsets and columns still agree.
    if (chars[0] == uint32_t(-1)) return {};   // the second half of a wide character
    if (chars[0] == 0) return " ";
    std::string out;
    // A cell can hold a base character with combining marks; a zero ends the list early.
    for (int i = 0; i < count && chars[i] != 0; ++i) {
        const auto stand_in = stand_ins_.find(chars[i]);
        if (stand_in != stand_ins_.end()) out += stand_in->second;
        else append_utf8(out, chars[i]);
    }
    return out;
}

std::string TerminalScreen::text_at(int column, int row, int cells) const {
    if (!inside(column, row)) {
        ADD_FAILURE() << "text_at(" << column << ", " << row << ") is outside the 80 x 25 terminal";
        return {};
    }
    std::string out;
    // Cut off at the right edge: 5 cells from column 79 read only columns 79 and 80.
    for (int c = column; c <= columns && c < column + cells; ++c) out += cell_text(c, row);
    return out;
}

int TerminalScreen::colour_at(int column, int row) const {
    if (!inside(column, row)) {
        ADD_FAILURE() << "colour_at(" << column << ", " << row << ") is outside the 80 x 25 terminal";
        return default_colour;
    }
    VTermScreenCell cell{};
    vterm_screen_get_cell(vterm_obtain_screen(vt_), VTermPos{row - 1, column - 1}, &cell);
    // Asked first, because a default colour also carries an indexed or RGB value and would
    // otherwise be taken for a chosen one.
    if (VTERM_COLOR_IS_DEFAULT_FG(&cell.fg)) return default_colour;
    if (VTERM_COLOR_IS_INDEXED(&cell.fg)) return cell.fg.indexed.idx;
    ADD_FAILURE() << "a colour given as RGB at (" << column << ", " << row << ")";
    return default_colour;
}

int TerminalScreen::cursor_row() const {
    VTermPos pos{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return pos.row + 1;
}

int TerminalScreen::cursor_column() const {
    VTermPos pos{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return pos.col + 1;
}

// Trailing blanks are trimmed, so a row's printed length does not show how far it was written.
std::string TerminalScreen::dump() const {
    std::string out;
    for (int r = 1; r <= rows; ++r) {
        std::string line = row_text(r);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        char label[16];
        std::snprintf(label, sizeof label, "%02d|", r);
        out += label + line + "\n";
    }
    return out;
}

}  // namespace orv7::test
