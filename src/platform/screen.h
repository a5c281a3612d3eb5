// The one buffered writer on standard output.
//
// The program's own texts are code page 932 bytes; when the locale's
// character set is UTF-8 they are converted, otherwise written unchanged.
// External texts (file names, input lines) are written as they are.  The
// writer follows the cursor column so that a tab becomes blanks up to the
// next tab stop, as the DOS console showed it.
//
// The output mode decides what reaches standard output: in screen mode the
// screen routines' bytes, unchanged; in plain mode only the event lines
// (line()), the screen routines writing nothing; in json mode neither.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/screen_shadow.h"

namespace orv7::platform {

// How a run shows itself on standard output, chosen once at start-up.
enum class OutputMode {
    screen,   // the DOS screen, byte for byte
    plain,    // one line per event: no cursor control, colours or bells
    json,     // nothing until one record at the end of the run
};

class Screen {
public:
    // Program text (code page 932).  Tabs become blanks; line feeds go to
    // column 0 of the next row.
    void text(std::string_view cp932);
    // printf-style program text.
    void textf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // External bytes: written unconverted (tabs still become blanks).
    void raw(std::string_view bytes);
    // An escape sequence or bell: written as it is, does not move the column.
    void control(std::string_view sequence);
    // The cursor was placed at 0-based column `column` by a control sequence.
    void cursor_column(int column) { column_ = column; }
    void flush();
    // Plain mode: one event line, written at once with its line feed added.
    // `bytes` is already in the locale's character set (program_text());
    // control characters in it are shown as "?", so that a name cannot
    // drive the terminal.  Nothing in the other modes.
    void line(std::string_view bytes);
    // The same, left for the next flush: lines that belong together (the
    // usage text) go out in one write.
    void held_line(std::string_view bytes);
    // Program text (code page 932) in the locale's character set, for line().
    std::string program_text(std::string_view cp932) const;
    // Flushes when output has waited long enough for the operator to see it
    // (called at every key poll, so progress shows while a job runs).
    void flush_if_due();
    // Screen mode: draws every cell again as the screen's bytes left it, and
    // the colour and the cursor where they were (the terminal was someone
    // else's meanwhile: fg after Ctrl-Z).  Nothing in the other modes.
    void redraw();

    // Converting or not is decided once, from the locale (tests may set it).
    void set_utf8(bool on) {
        utf8_ = on;
        shadow_.set_utf8(on);
    }
    bool utf8() const { return utf8_; }
    // Where the bytes go (tests capture into a string).
    void capture(std::string* sink) { sink_ = sink; }
    void set_mode(OutputMode mode) { mode_ = mode; }
    OutputMode mode() const { return mode_; }
    // Back to a fresh screen: empty buffer, column 0, screen mode.
    void reset();

    Screen();

private:
    void put(std::string_view bytes);
    void advance(std::string_view shown, bool program_text);

    std::string buffer_;
    std::string* sink_ = nullptr;
    int column_ = 0;
    bool utf8_ = false;
    OutputMode mode_ = OutputMode::screen;
    bool holding_lines_ = false;   // held_line: line() leaves its flush
    long long last_flush_ms_ = 0;
    ScreenShadow shadow_;
};

Screen& screen();

// Every write to standard output goes through here: all of `bytes`, or a
// late failure noted ("standard output: <the system's words>") and nothing
// more written to it for the rest of the run, so that a reader that went
// away or a full disk never stops a job but makes its run a failure.
// False when the bytes did not all go out.
bool write_standard_output(std::string_view bytes);
// For tests: standard output may be written again.
void reset_standard_output();

// Converts code page 932 text to UTF-8 (unconvertible bytes become '?').
// The characters of the program's own texts convert without the system's
// converter; any other text goes through it (cp932_to_utf8_by_system).
std::string cp932_to_utf8(std::string_view cp932);
std::string cp932_to_utf8_by_system(std::string_view cp932);

// printf into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vformat(const char* fmt, va_list args);

}  // namespace orv7::platform
