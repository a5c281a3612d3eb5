// The screen kept for drawing it again: what the drawing shows on a cleared
// terminal is what the original bytes showed, the colour and the cursor
// included (a marker written after both lands on the same cell, in the
// same colour).
#include <gtest/gtest.h>

#include <string>

#include "platform/screen_shadow.h"
#include "support/screen_grid.h"

namespace orv7 {
namespace {

using platform::ScreenShadow;
using test::ScreenGrid;

struct Case {
    const char* name;
    std::string bytes;
    bool utf8 = false;
};

class Redraw : public ::testing::TestWithParam<Case> {};

TEST_P(Redraw, ShowsWhatTheBytesShowed) {
    const Case& c = GetParam();
    ScreenShadow shadow;
    shadow.set_utf8(c.utf8);
    // Fed in two pieces, cut inside a sequence, as the writer's flushes may.
    const std::size_t half = c.bytes.size() / 2;
    shadow.feed(std::string_view(c.bytes).substr(0, half));
    shadow.feed(std::string_view(c.bytes).substr(half));
    const std::string marker = "ZZ";
    const ScreenGrid original(c.bytes + marker, c.utf8);
    // A terminal that showed something else meanwhile.
    const ScreenGrid drawn("\x1b[32mshell prompt $ fg\r\n" + shadow.drawing() + marker, c.utf8);
    EXPECT_EQ(drawn.dump(), original.dump());
    EXPECT_EQ(drawn.colour_dump(), original.colour_dump());
    EXPECT_EQ(drawn.colour(), original.colour());
    EXPECT_EQ(drawn.unknown_sequences(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Screens, Redraw,
    ::testing::Values(
        Case{"Panel", "\x1b[2J\x1b[02;10H\x1b[36mDownload\x1b[m\x1b[20;20H\x1b[31m(x) Error\x1b[05;01H\x1b[33m"},
        Case{"WrapsPastTheLastColumn", "\x1b[03;75H0123456789\x1b[m"},
        Case{"WaitsToWrapAtTheLastColumn", "\x1b[10;71H\x1b[34m0123456789"},
        Case{"ClearedMidway", "old text on row one\x1b[2J\x1b[01;01Hnew"},
        Case{"LineFeedsAndReturns", "\x1b[05;05Hab\ncd\r\x1b[35mx\x1b[m\ty"},
        Case{"Utf8CharactersTakeOneCell", "\x1b[20;20H\xE2\x97\x8B Normal end. \xC3\x97", true},
        Case{"Cp932BytesOneCellEach", "\x1b[20;20H\x81\x9B Normal end.", false},
        Case{"BellsAndPrivateModesDrawNothing", "\a\x1b[?25l\x1b[07;07Hkept\x1b[?25h"},
        Case{"ColourParametersInOneSequence", "\x1b[0;31mred\x1b[39mnormal\x1b[36;0mnormal too"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Line feeds on the last row scroll the screen up, as the terminal does.
TEST(RedrawScroll, LineFeedsBelowTheLastRowMoveTheRowsUp) {
    ScreenShadow shadow;
    std::string bytes;
    for (int line = 1; line <= 26; ++line) bytes += "line " + std::to_string(line) + (line < 26 ? "\n" : "");
    shadow.feed(bytes);
    const ScreenGrid drawn(shadow.drawing() + "!");
    EXPECT_EQ(drawn.text_at(1, 1, 7), "line 2 ");
    EXPECT_EQ(drawn.text_at(1, 24, 8), "line 25 ");
    EXPECT_EQ(drawn.text_at(1, 25, 8), "line 26!");
}

TEST(RedrawClear, ForgetsEverything) {
    ScreenShadow shadow;
    shadow.feed("\x1b[10;10H\x1b[31mtext");
    shadow.clear();
    const ScreenGrid drawn(shadow.drawing() + "!");
    EXPECT_EQ(drawn.text_at(1, 1, 2), "! ");
    EXPECT_EQ(drawn.row_text(10), std::string(80, ' '));
    EXPECT_EQ(drawn.colour_at(1, 1), test::Colour::normal);
}

}  // namespace
}  // namespace orv7
