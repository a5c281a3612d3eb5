// The test screen itself: if it renders wrongly, every screen test lies.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/screen_grid.h"

namespace orv7::test {
namespace {

// Each test hands a ScreenGrid its whole input of text and escape sequences in the constructor,
// then only queries the finished grid for cells, colours, cursor state and counters. Cursor
// sequences in the input give the row first, while text_at and colour_at take the column first:
// \x1b[25;80H is read back at (80, 25). Text takes the colour in force when it is written, and
// cells nothing was written to stay blank and normal.
TEST(ScreenGrid, PlacesTextAtTheProgramsCoordinatesInItsColour) {
    const ScreenGrid grid("\x1b[2J\x1b[31m\x1b[20;20Hred\x1b[m\x1b[01;01Hx\x1b[33m\x1b[25;80Hz");
    EXPECT_EQ(grid.text_at(20, 20, 3), "red");
    EXPECT_EQ(grid.colour_at(20, 20), Colour::red);
    EXPECT_EQ(grid.colour_at(22, 20), Colour::red);
    EXPECT_EQ(grid.colour_at(23, 20), Colour::normal);   // never written
    EXPECT_EQ(grid.text_at(19, 20, 1), " ");
    EXPECT_EQ(grid.text_at(1, 1, 1), "x");
    EXPECT_EQ(grid.colour_at(1, 1), Colour::normal);
    EXPECT_EQ(grid.text_at(80, 25, 1), "z");
    EXPECT_EQ(grid.colour_at(80, 25), Colour::yellow);
    EXPECT_EQ(grid.unknown_sequences(), 0);
}

TEST(ScreenGrid, ColumnAndRowZeroActAsOne) {
    const ScreenGrid grid("\x1b[00;00Ha\x1b[05;00Hb");
    // The queries treat 0 as 1 as well, so (0, 0) and (1, 1) name the same cell.
    EXPECT_EQ(grid.text_at(0, 0, 1), "a");
    EXPECT_EQ(grid.text_at(1, 1, 1), "a");
    EXPECT_EQ(grid.text_at(1, 5, 1), "b");
}

TEST(ScreenGrid, EveryColourSequenceSelectsItsColour) {
    struct Case {
        const char* sequence;
        Colour colour;
    };
    const Case cases[] = {
        {"\x1b[30m", Colour::black},  {"\x1b[31m", Colour::red},    {"\x1b[32m", Colour::green},
        {"\x1b[33m", Colour::yellow}, {"\x1b[34m", Colour::blue},   {"\x1b[35m", Colour::magenta},
        {"\x1b[36m", Colour::cyan},   {"\x1b[37m", Colour::normal}, {"\x1b[m", Colour::normal},
        {"\x1b[0m", Colour::normal},  {"\x1b[0;34m", Colour::blue},
    };
    for (const Case& c : cases) {
        // Red goes first so that the sequences for normal have something to undo; on a fresh grid
        // they would pass even if ignored.
        const ScreenGrid grid(std::string("\x1b[31m") + c.sequence + "x");
        // Skipping the ESC byte keeps the failure message from recolouring the terminal it is
        // printed on.
        EXPECT_EQ(grid.colour_at(1, 1), c.colour) << "sequence ESC" << (c.sequence + 1);
    }
}

TEST(ScreenGrid, ClearBlanksTheScreenAndKeepsTheCursor) {
    const ScreenGrid grid("\x1b[03;05Habc\x1b[2Jd");
    // "abc" fills columns 5 to 7 and leaves the cursor on 8. The clear wipes the text but not that
    // position, so "d" follows 7 blanks and 72 more complete the 80 columns.
    EXPECT_EQ(grid.row_text(3), std::string(7, ' ') + "d" + std::string(72, ' '));
    EXPECT_EQ(grid.row_text(3).size(), 80u);
}

TEST(ScreenGrid, LineFeedReturnAndTabMoveTheCursorOnly) {
    // A tab moves the cursor without blanking what it passes over.
    const ScreenGrid grid("\x1b[02;01HABCDEFGHIJ\x1b[02;01H\tx\tyz\rQ\nn");
    // The first tab goes from column 1 to 9, where x replaces I. The second goes from 10 to 17 for
    // "yz", and the return puts Q over A.
    EXPECT_EQ(grid.text_at(1, 2, 19), "QBCDEFGHxJ      yz ");
    // The cursor stood on column 2 after Q, so a line feed also goes back to column 1.
    EXPECT_EQ(grid.text_at(1, 3, 1), "n");
    // From column 75 a tab stops at the last column.
    const ScreenGrid edge("\x1b[01;75H\tL");
    // The next stop after column 75 would be 81, outside the screen.
    EXPECT_EQ(edge.text_at(80, 1, 1), "L");
}

TEST(ScreenGrid, WritingPastColumnEightyWraps) {
    const ScreenGrid grid("\x1b[04;79Habcd");
    EXPECT_EQ(grid.text_at(79, 4, 2), "ab");
    EXPECT_EQ(grid.text_at(1, 5, 2), "cd");
}

TEST(ScreenGrid, LineFeedsOnTheLastRowStayThere) {
    const ScreenGrid grid("\x1b[25;01Hone\ntwo");
    // The feed scrolls the screen once and leaves the cursor on row 25, column 1, where "two" is
    // then written.
    EXPECT_EQ(grid.text_at(1, 25, 3), "two");
    EXPECT_EQ(grid.scrolls(), 1);
}

TEST(ScreenGrid, CountsBellsAndShowsNothingForThem) {
    // The literal is split because a hex escape takes in every hex digit that follows: \x07b would
    // be one character.
    const ScreenGrid grid("a\a\a\x07" "b");
    EXPECT_EQ(grid.bells(), 3);
    EXPECT_EQ(grid.text_at(1, 1, 2), "ab");
}

TEST(ScreenGrid, OneCellPerByteOrPerUtf8CodePoint) {
    const std::string cp932_cross = "(\x81\x7E)";
    const ScreenGrid bytes(cp932_cross + "!");
    EXPECT_EQ(bytes.text_at(1, 1, 4), cp932_cross);
    EXPECT_EQ(bytes.text_at(5, 1, 1), "!");

    // The second argument selects UTF-8. The width given to text_at counts cells, so one cell can
    // return two or three bytes.
    const ScreenGrid utf8("(\xC3\x97)\xE2\x86\x92!", true);   // (×)→!
    EXPECT_EQ(utf8.text_at(2, 1, 1), "\xC3\x97");
    EXPECT_EQ(utf8.text_at(4, 1, 1), "\xE2\x86\x92");
    EXPECT_EQ(utf8.text_at(5, 1, 1), "!");
}

TEST(ScreenGrid, ReportsSequencesItDoesNotKnow) {
    // Both sequences must be swallowed whole: x still lands on the first cell, with no stray
    // parameter text before it.
    const ScreenGrid grid("\x1b[?1049h\x1b[5Ax");
    EXPECT_EQ(grid.unknown_sequences(), 2);
    EXPECT_EQ(grid.text_at(1, 1, 1), "x");
}

// How the output leaves the terminal: the colour, the cursor's visibility,
// and whether the cursor stands on a fresh line below the screen.
TEST(ScreenGrid, TellsHowTheTerminalIsLeft) {
    struct Case {
        const char* bytes;
        Colour colour;
        bool visible;
        // True only while the cursor rests where a line feed on row 25 left it; writing or moving
        // the cursor ends it.
        bool below;
    };
    const Case cases[] = {
        {"\x1b[31mx", Colour::red, true, false},
        {"\x1b[31m\x1b[?25lx\x1b[m", Colour::normal, false, false},
        {"\x1b[?25l\x1b[?25h", Colour::normal, true, false},
        {"\x1b[25;1H\n", Colour::normal, true, true},
        {"\x1b[24;1H\n", Colour::normal, true, false},        // row 25 is still the screen
        {"\x1b[25;1H\nx", Colour::normal, true, false},       // written over again
        {"\x1b[25;1H\n\x1b[20;20H", Colour::normal, true, false},
    };
    for (const Case& c : cases) {
        // PrintToString escapes the control bytes, so a failing case is readable and does not act
        // on the terminal.
        SCOPED_TRACE(::testing::PrintToString(std::string(c.bytes)));
        const ScreenGrid grid(c.bytes);
        EXPECT_EQ(grid.colour(), c.colour);
        EXPECT_EQ(grid.cursor_visible(), c.visible);
        EXPECT_EQ(grid.cursor_below_screen(), c.below);
        EXPECT_EQ(grid.unknown_sequences(), 0);
    }
}

TEST(ScreenGrid, DumpNumbersTheRows) {
    const ScreenGrid grid("\x1b[02;03Hhi");
    const std::string dump = grid.dump();
    // The newline right after "hi" shows that trailing blanks are dropped from a row.
    EXPECT_NE(dump.find("02|  hi\n"), std::string::npos) << dump;
    EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 25);
}

}  // namespace
}  // namespace orv7::test
