// The main screens as a terminal emulator written elsewhere (libvterm) shows
// them, beside ScreenGrid's view: the usage screen, an end line with the
// device's sense, a download's finished screen and the terminal afterwards.
// Code page 932 marks take two cells, as on a code page 932 terminal; under
// a UTF-8 locale each mark takes the cells a UTF-8 terminal gives it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulated_bus.h"
#include "support/bus_log.h"
#include "support/run.h"
#include "support/screen_grid.h"
#include "support/terminal_screen.h"
#include "sense_checks.h"

namespace orv7::test {
namespace {

using Charset = TerminalScreen::Charset;

const std::string cp932_circle = "(\x81\x9B)";
const std::string cp932_cross = "(\x81\x7E)";
const std::string cp932_arrow = "\x81\xA8";
const std::string utf8_arrow = "\xE2\x86\x92";

std::string describe(const RunResult& r, const TerminalScreen& term) {
    return "status " + std::to_string(r.status) + (r.timed_out ? " (timed out)" : "") + "\nterminal:\n" +
           term.dump() + "grid:\n" + ScreenGrid(r.out).dump() + "stderr: " + r.err;
}

TEST(TerminalView, UsageScreenRowsAndColours) {
    Sandbox box;
    box.write_table("");
    struct Row {
        int row;
        std::string text;
        int colour;
    };
    struct Case {
        std::string locale;
        Charset charset;
        std::string arrow;
        int free_from;   // the first column after row 6's text
    };
    // The arrow takes two cells in code page 932 and one in UTF-8.
    const Case cases[] = {{"C", Charset::cp932, cp932_arrow, 70}, {"C.UTF-8", Charset::utf8, utf8_arrow, 69}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        const RunResult r = box.run({}, {}, c.locale);
        ASSERT_EQ(r.status, 0) << r.err;
        const TerminalScreen term(r.out, c.charset);
        const Row rows[] = {
            {1, "        [ ORV7 Down Load  for DOS/V  Ver 1.02 ]        ", TerminalScreen::red},
            {4, "Sample : KRTxx ORV7xxxx.Bxx /D  /ID=4                  ", TerminalScreen::yellow},
            {6, "Option : /D       ( Down load  function [Bin " + c.arrow + "ORV7] ) ", TerminalScreen::yellow},
            {8, "Help   : orv7dl --help  ( all jobs, switches and options )", TerminalScreen::magenta},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE("row " + std::to_string(row.row));
            // From column 15: 14 blanks, one byte each.
            EXPECT_EQ(term.row_text(row.row).substr(14, row.text.size()), row.text) << describe(r, term);
            EXPECT_EQ(term.text_at(1, row.row, 14), std::string(14, ' '));
            EXPECT_EQ(term.colour_at(15, row.row), row.colour);
        }
        EXPECT_EQ(term.text_at(c.free_from, 6, 81 - c.free_from), std::string(81 - c.free_from, ' '));
        EXPECT_EQ(term.colour_at(15, 2), TerminalScreen::green);
        for (int row = 9; row <= 25; ++row) EXPECT_EQ(term.row_text(row), std::string(80, ' ')) << row;
        // Nothing rings, nothing scrolls, and the terminal's own colour is
        // what the next output gets.
        EXPECT_EQ(term.bells(), 0);
        EXPECT_EQ(term.scrolled(), 0) << describe(r, term);
        EXPECT_TRUE(term.cursor_visible());
    }
}

// The end line on row 20 from column 20 in its colour, with what belongs
// beside it.  On pipes the screen is as drawn; in a pseudo-terminal the
// hand-back below row 25 and a reason line on standard error scroll it up
// as a real terminal does (ScreenGrid counts those line feeds but keeps the
// rows where they were drawn): the end line is then row 20 less the lines
// scrolled, and the title row is the first line in the scrollback.
TEST(TerminalView, EndLinesOfAFailureAndOfAFinishedDownload) {
    Sandbox box;
    make_image(box, "fw.bin");
    struct Beside {
        int column, row;
        std::string text;
    };
    struct Case {
        std::string name;
        std::string table;
        std::vector<std::string> words;
        int status;
        std::string end_line;
        int colour;
        std::vector<Beside> beside;
        int scrolled_in_pty;   // the hand-back, and the reason line if any
        std::string title;     // the top row that scrolls out first ("" when nothing was drawn)
    };
    const std::string download_title = "[ Down load  program for DOS/V Ver 1.06 ]";
    const Case cases[] = {
        {"option", orv7_table(), {"/E"}, 1, cp932_cross + " [option] Option switch is abnormal. ",
         TerminalScreen::red, {}, 2, ""},
        {"device failure", orv7_table(fault_line("fault 0:4 0x3b 1", invalid_field)), {"fw.bin", "/D", "/ID=4"}, 1,
         cp932_cross + " [down_load] SCSI command error. ", TerminalScreen::red,
         {{10, 20, "DUMP data"}, {10, 22, sense_bytes(invalid_field, " ").substr(0, 12)}}, 2, download_title},
        {"download", orv7_table(), {"fw.bin", "/D", "/ID=4"}, 0, cp932_circle + " Normal end. ",
         TerminalScreen::yellow, {}, 1, download_title},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        box.write_table(c.table);
        for (const bool pty : {false, true}) {
            SCOPED_TRACE(pty ? "terminal" : "pipes");
            const RunResult r = pty ? box.run_in_pty(c.words, {}) : box.run(c.words);
            ASSERT_EQ(r.status, c.status) << r.err;
            const TerminalScreen term(r.out);
            const ScreenGrid grid(r.out);
            const int up = pty ? c.scrolled_in_pty : 0;
            EXPECT_EQ(term.scrolled(), up) << describe(r, term);
            EXPECT_EQ(grid.scrolls(), up);
            EXPECT_EQ(term.text_at(20, 20 - up, int(c.end_line.size())), c.end_line) << describe(r, term);
            EXPECT_EQ(grid.text_at(20, 20, c.end_line.size()), c.end_line) << grid.dump();
            EXPECT_EQ(term.colour_at(20, 20 - up), c.colour) << describe(r, term);
            EXPECT_EQ(term.colour_at(30, 20 - up), c.colour);
            for (const Beside& b : c.beside) {
                EXPECT_EQ(term.text_at(b.column, b.row - up, int(b.text.size())), b.text) << describe(r, term);
                EXPECT_EQ(grid.text_at(b.column, b.row, b.text.size()), b.text) << grid.dump();
            }
            if (up > 0) {
                std::string title = grid.row_text(1);
                while (!title.empty() && title.back() == ' ') title.pop_back();
                EXPECT_EQ(term.scrolled_lines().front(), title);
                // The option refusal ends before anything is drawn; the others
                // scroll their banner out first.
                if (c.title.empty()) EXPECT_EQ(title, "");
                else EXPECT_TRUE(title.ends_with(c.title)) << title;
            }
            EXPECT_EQ(term.bells(), grid.bells());
            EXPECT_EQ(term.bells(), c.status == 0 ? 0 : 6);
            EXPECT_TRUE(term.cursor_visible());
            // The hand-back: the cursor at the start of a fresh bottom row.
            if (pty) {
                EXPECT_EQ(term.cursor_row(), 25);
                EXPECT_EQ(term.cursor_column(), 1);
                EXPECT_EQ(term.row_text(25), std::string(80, ' '));
            }
        }
    }
}

}  // namespace
}  // namespace orv7::test
