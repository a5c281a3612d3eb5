// The program's screen as an independent terminal emulator (libvterm, 80 x
// 25) shows it, to check the screens beside ScreenGrid, which was written
// together with the code it checks.  Unlike ScreenGrid this terminal
// scrolls at the bottom row, as a real one does.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct VTerm;

namespace orv7::test {

class TerminalScreen {
public:
    static constexpr int columns = 80;
    static constexpr int rows = 25;

    // How the bytes are decoded.  cp932: every double-byte character of
    // code page 932 takes two cells, as on a code page 932 terminal
    // (libvterm knows no code page 932: each one is fed as a wide stand-in
    // and read back as its own two bytes); utf8: as a UTF-8 terminal.
    enum class Charset { cp932, utf8 };

    // Colours: the palette index (0 black, 1 red, 2 green, 3 yellow, 4 blue,
    // 5 magenta, 6 cyan, 7 white), default_colour for the terminal's own.
    static constexpr int default_colour = -1;
    static constexpr int black = 0, red = 1, green = 2, yellow = 3, blue = 4, magenta = 5, cyan = 6,
                         white = 7;

    explicit TerminalScreen(std::string_view bytes, Charset charset = Charset::cp932);
    ~TerminalScreen();
    TerminalScreen(const TerminalScreen&) = delete;
    TerminalScreen& operator=(const TerminalScreen&) = delete;

    // 1-based, as ESC[row;colH counts.  A wide character's bytes come with
    // its first cell, nothing with its second; an empty cell reads as a blank.
    std::string text_at(int column, int row, int cells) const;
    std::string row_text(int row) const { return text_at(1, row, columns); }
    int colour_at(int column, int row) const;

    // Where the output left the terminal.
    bool cursor_visible() const { return cursor_visible_; }
    int cursor_row() const;      // 1-based
    int cursor_column() const;   // 1-based
    // Lines scrolled off the top, oldest first (trailing blanks dropped).
    int scrolled() const { return int(scrolled_.size()); }
    const std::vector<std::string>& scrolled_lines() const { return scrolled_; }
    int bells() const { return bells_; }

    // The 25 rows, numbered, for failure messages.
    std::string dump() const;

    // For libvterm's callbacks.
    void note_cursor_visible(bool visible) { cursor_visible_ = visible; }
    void note_scroll(std::string line) { scrolled_.push_back(std::move(line)); }
    // What a cell holding these characters (libvterm's, up to six) reads.
    std::string chars_text(const uint32_t* chars, int count) const;
    void note_bell() { ++bells_; }

private:
    std::string cell_text(int column, int row) const;

    VTerm* vt_ = nullptr;
    // cp932: the stand-in code point of each double-byte character seen.
    std::map<uint32_t, std::string> stand_ins_;
    bool cursor_visible_ = true;
    std::vector<std::string> scrolled_;
    int bells_ = 0;
};

}  // namespace orv7::test
