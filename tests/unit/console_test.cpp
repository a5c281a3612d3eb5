// Screen control, the end routine, banners' clock texts, hex conversion
// failures and the screen writer's tab handling, checked on the bytes they
// write.
#include <gtest/gtest.h>

#include "platform/hex_digits.h"

#include "support/fresh_program.h"

#include <functional>
#include <optional>
#include <string>

#include "console/banners.h"
#include "console/messages.h"
#include "state/settings.h"
#include "console/screen_control.h"
#include "state/records.h"
#include "console/hex.h"
#include "platform/clock.h"
#include "platform/locale_kind.h"
#include "platform/process_end.h"
#include "platform/screen.h"
#include "support/screen_grid.h"

namespace orv7 {
namespace {

const std::string esc = "\x1b";
// In code page 932 a mark is two bytes and two columns wide, so the size() of a line built from it
// is also its width on the screen. The UTF-8 forms take three and two bytes for the same
// characters.
const std::string cp932_circle = "(\x81\x9B)";
const std::string cp932_cross = "(\x81\x7E)";
const std::string utf8_circle = "(\xE2\x97\x8B)";   // U+25CB
const std::string utf8_cross = "(\xC3\x97)";        // U+00D7
const std::string blanks72(72, ' ');

// Tests compare exact bytes, so written() takes what was shown and leaves nothing for the next
// comparison. ends() gives an empty optional when the action returns without ending the run, which
// differs from a run ended with status 0.
class ConsoleTest : public test::FreshProgram {
protected:
    // What has been written since the last call.
    std::string written() { return take_shown(); }

    // Runs something that may end the run; its exit status if it did.
    std::optional<int> ends(const std::function<void()>& action) {
        return end_of(action).exit_status();
    }
};

TEST_F(ConsoleTest, LocateWritesRowThenColumnAsTwoDigitsOrNothingOutOfRange) {
    struct Case {
        int column, row;
        std::string bytes;
    };
    // Columns 0 to 80 and rows 0 to 25 are accepted, and zero is written as it stands. One value
    // out of range refuses the whole move: column 81 with the valid row 1 writes nothing.
    const Case cases[] = {
        {1, 20, esc + "[20;01H"}, {20, 20, esc + "[20;20H"}, {80, 25, esc + "[25;80H"},
        {0, 0, esc + "[00;00H"},  {15, 6, esc + "[06;15H"},  {81, 1, ""},
        {1, 26, ""},              {-1, 5, ""},               {5, -1, ""},
        {32767, 25, ""},          {-32768, -32768, ""},
    };
    for (const Case& c : cases) {
        console::locate(int16_t(c.column), int16_t(c.row));
        EXPECT_EQ(written(), c.bytes) << "column " << c.column << ", row " << c.row;
    }
}

TEST_F(ConsoleTest, RefusedLocateLeavesTextAtTheOldCursor) {
    // The first move puts "ab" in columns 10 and 11. The move to column 81 and the one to row 26
    // are both refused, so "cd" follows at 12 and "ef" at 14, giving six unbroken characters on
    // row 5.
    console::locate(10, 5);
    console::text("ab");
    console::locate(81, 5);
    console::text("cd");
    console::locate(3, 26);
    console::text("ef");
    const test::ScreenGrid grid(written());
    EXPECT_EQ(grid.text_at(10, 5, 6), "abcdef") << grid.dump();
}

TEST_F(ConsoleTest, SetColorWritesTheSequenceOfEachIndex) {
    // The index is not the ANSI colour number: 1 is blue (34), 2 red (31) and 4 green (32), and
    // the others mix these bits, as 3 = 1 + 2 gives magenta (35). Index 7 resets the attributes
    // instead of choosing white (37).
    const std::string sequences[8] = {"[30m", "[34m", "[31m", "[35m", "[32m", "[36m", "[33m", "[m"};
    for (uint16_t index = 0; index < 8; ++index) {
        console::set_color(index);
        EXPECT_EQ(written(), esc + sequences[index]) << "index " << index;
    }
    console::clear_screen();
    EXPECT_EQ(written(), esc + "[2J");
}

TEST_F(ConsoleTest, EndLinesAreWrittenByteForByte) {
    struct Case {
        uint16_t code;
        std::string text;
        bool utf8;
        int status;
        std::string bytes;
    };
    // The blanks cover columns 1 to 72 of row 20, then the cursor returns to column 20, where the
    // message starts. The colour comes after the blanks, so they are written in the colour that
    // stood before.
    const std::string row = esc + "[20;01H" + blanks72 + esc + "[20;20H";
    // The failure lines ring six times, after the line feed and before the colour is reset; the
    // normal end rings none.
    const std::string bells(6, '\a');
    const Case cases[] = {
        {console::msg_normal_end, "", false, platform::exit_normal,
         row + esc + "[33m" + cp932_circle + " Normal end. \n" + esc + "[m"},
        {console::msg_normal_end, "", true, platform::exit_normal,
         row + esc + "[33m" + utf8_circle + " Normal end. \n" + esc + "[m"},
        {console::msg_dont_open, "input001.S28", false, platform::exit_failure,
         row + esc + "[31m" + cp932_cross + " input001.S28  don't open. \n" + bells + esc + "[m"},
        {console::msg_option_abnormal, "[option]", true, platform::exit_failure,
         row + esc + "[31m" + utf8_cross + " [option] Option switch is abnormal. \n" + bells + esc + "[m"},
        // A file name is written as it is, never converted as program text.
        {console::msg_dont_save, "caf\xE9.bin", true, platform::exit_failure,
         row + esc + "[31m" + utf8_cross + " caf\xE9.bin  don't save. \n" + bells + esc + "[m"},
        {console::msg_media_not_supported, "[disk_read]", false, platform::exit_failure,
         row + esc + "[31m" + cp932_cross + " [disk_read] This media don't support. \n" + bells + esc + "[m"},
    };
    // The screen is byte for byte the same in a locale that is neither UTF-8
    // nor code page 932: the ASCII stand-ins are plain output's alone.
    for (platform::LocaleKind not_utf8 : {platform::LocaleKind::cp932, platform::LocaleKind::other}) {
        // The UTF-8 cases run alike in both passes; the others run first under cp932 and then
        // under other, against the same expected bytes.
        for (const Case& c : cases) {
            SCOPED_TRACE("code " + std::to_string(c.code) + (c.utf8 ? " in UTF-8" : " in code page 932") +
                         (not_utf8 == platform::LocaleKind::other ? " (other locale)" : ""));
            fresh();
            platform::set_locale_kind(c.utf8 ? platform::LocaleKind::utf8 : not_utf8);
            platform::screen().set_utf8(c.utf8);
            // The message code decides the exit status too: msg_normal_end gives exit_normal, the
            // other codes here exit_failure.
            EXPECT_EQ(ends([&] { console::exit_message(c.code, c.text); }), std::optional<int>(c.status));
            EXPECT_EQ(written(), c.bytes);
        }
    }
}

// The character set's name as nl_langinfo(CODESET) gives it decides the
// locale's kind, however the system spells it.
TEST_F(ConsoleTest, LocaleKindFromTheCharacterSetName) {
    using platform::LocaleKind;
    struct Case {
        const char* codeset;
        LocaleKind kind;
    };
    // Case and the hyphen make no difference, and the Shift-JIS relatives count as cp932. A shared
    // beginning is not enough: UTF-16 is other although it starts like UTF-8, and so is EUC-JP
    // although it is Japanese. An empty name is other as well.
    const Case cases[] = {
        {"UTF-8", LocaleKind::utf8},          {"utf8", LocaleKind::utf8},
        {"SHIFT_JIS", LocaleKind::cp932},     {"Shift-JIS", LocaleKind::cp932},
        {"SJIS", LocaleKind::cp932},          {"CP932", LocaleKind::cp932},
        {"WINDOWS-31J", LocaleKind::cp932},   {"SHIFT_JISX0213", LocaleKind::cp932},
        {"ANSI_X3.4-1968", LocaleKind::other}, {"ISO-8859-1", LocaleKind::other},
        {"ISO-8859-15", LocaleKind::other},   {"EUC-JP", LocaleKind::other},
        {"UTF-16", LocaleKind::other},        {"", LocaleKind::other},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::locale_kind_of_codeset(c.codeset), c.kind) << c.codeset;
}

// The end line blanks what stood on row 20 up to column 72.
TEST_F(ConsoleTest, EndLineBlanksTheOldRow) {
    // Filling columns 1 to 79 shows where the blanking stops: columns 73 to 79 must keep their
    // seven marks, and column 80 was never written.
    console::locate(1, 20);
    console::text(std::string(79, '#'));
    EXPECT_EQ(ends([&] { console::exit_message(console::msg_manager_not_found, "[main]"); }), std::optional<int>(platform::exit_failure));
    const test::ScreenGrid grid(written());
    // The line is 36 columns wide, so row 20 adds up as 19 blanks, 36 of text, 17 blanks, 7 old
    // marks and 1 untouched cell, 80 in all.
    const std::string line = cp932_cross + " [main] ASPI manager not found. ";
    EXPECT_EQ(grid.row_text(20),
              std::string(19, ' ') + line + std::string(72 - 19 - line.size(), ' ') + std::string(7, '#') + " ")
        << grid.dump();
    EXPECT_EQ(grid.colour_at(20, 20), test::Colour::red);
    // Column 19 was blanked before red was set, so it keeps the normal colour.
    EXPECT_EQ(grid.colour_at(19, 20), test::Colour::normal);
}

TEST_F(ConsoleTest, BeepSoundsOneBellMoreThanAsked) {
    // The count is of extra bells: beep(0) still sounds one and beep(5) sounds six.
    for (int n : {0, 1, 5}) {
        console::beep(n);
        EXPECT_EQ(written(), std::string(std::size_t(n + 1), '\a'));
    }
}

TEST_F(ConsoleTest, MessageTableHasThirtyNineLinesEndingInBlankAndLineFeed) {
    ASSERT_EQ(console::message_table.size(), 39u);
    for (std::size_t code = 0; code < console::message_table.size(); ++code) {
        const std::string text = console::message_table[code];
        // The length is checked with the ending, so a line of nothing but a blank and a line feed
        // fails.
        EXPECT_TRUE(text.size() >= 3 && text.ends_with(" \n")) << code << ": " << text;
        EXPECT_LT(text.size(), 80u);
    }
    // Codes are positions in the table, so these two entries catch a line moved within it, which
    // the count of 39 would not show.
    EXPECT_STREQ(console::message_table[35], "ASPI manager not found. \n");
    EXPECT_STREQ(console::message_table[37], "Firmware revision don't define. \n");
}

TEST_F(ConsoleTest, AccessTimeTexts) {
    struct Case {
        uint32_t seconds;
        const char* text;
    };
    // The seconds are counted in 16 bits. 65535 is 18 hours (64800), 12 minutes (720) and 15
    // seconds; 65536 wraps to zero, and 65536 + 61 shows as 61 seconds, 00:01:01.
    const Case cases[] = {
        {3723, "[ access time = 01:02:03 ]"}, {0, "[ access time = 00:00:00 ]"},
        {59, "[ access time = 00:00:59 ]"},   {3600, "[ access time = 01:00:00 ]"},
        {65535, "[ access time = 18:12:15 ]"}, {65536, "[ access time = 00:00:00 ]"},
        {65536 + 61, "[ access time = 00:01:01 ]"},
    };
    for (const Case& c : cases) EXPECT_EQ(console::access_time_text(c.seconds), c.text) << c.seconds;
}

TEST_F(ConsoleTest, AccessTimeLineBlanksRow24AndShowsCyanTime) {
    console::locate(1, 24);
    console::text(std::string(70, '#'));
    // 3723 is 3600 + 120 + 3, one hour, two minutes and three seconds ago.
    console::show_access_time(platform::now_seconds() - 3723);
    const std::string bytes = written();
    const test::ScreenGrid grid(bytes);
    // The clock may tick once between taking the start and the line.
    const std::string time = grid.text_at(23, 24, 26);
    EXPECT_TRUE(time == "[ access time = 01:02:03 ]" || time == "[ access time = 01:02:04 ]") << grid.dump();
    EXPECT_EQ(grid.colour_at(23, 24), test::Colour::cyan);
    // The time takes columns 23 to 48. Of the 70 marks, those in columns 1 to 22 and 49 to 61 must
    // be gone, and the nine in 62 to 70 must remain.
    EXPECT_EQ(grid.text_at(1, 24, 22), std::string(22, ' '));
    EXPECT_EQ(grid.text_at(49, 24, 13), std::string(13, ' '));   // blanked through column 61
    EXPECT_EQ(grid.text_at(62, 24, 9), std::string(9, '#'));
    EXPECT_TRUE(bytes.ends_with(esc + "[m"));
}

TEST_F(ConsoleTest, EveryJobBannerHasItsTitleAndAFramedNoticeOfTheSameWidth) {
    struct Case {
        uint16_t job;
        std::string title;
    };
    const Case cases[] = {
        {state::job_download, "[ Down load  program for DOS/V Ver 1.06 ]   \n"},
        {state::job_upload, "[ Up   load  program for DOS/V Ver 1.01 ]   \n"},
        {state::job_disk_write, "[ Disk Write program for DOS/V Ver 1.00 ]   \n"},
        {state::job_disk_read, "[ Disk Read  program for DOS/V Ver 1.00 ]   \n"},
        {state::job_vector_load, "[ Vect load  program for DOS/V Ver 1.01 ]   \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("job " + std::to_string(c.job));
        console::show_title(c.job);
        const std::string bytes = written();
        // The title is red on row 1 and the notice green on row 2, both from column 23, so equal
        // lengths make the two frames line up.
        const std::string head = esc + "[31m" + esc + "[01;23H" + c.title + esc + "[32m" + esc + "[02;23H";
        ASSERT_TRUE(bytes.starts_with(head)) << bytes;
        ASSERT_TRUE(bytes.ends_with("\n" + esc + "[m")) << bytes;
        // The 3 is the length of the closing colour reset, ESC and "[m". The notice keeps its line
        // feed, as the title does, so their sizes can be compared directly.
        const std::string notice = bytes.substr(head.size(), bytes.size() - head.size() - 3);
        EXPECT_EQ(notice.size(), c.title.size()) << notice;
        EXPECT_EQ(notice.front(), '[');
        EXPECT_TRUE(notice.ends_with(" ]   \n")) << notice;
    }
}

TEST_F(ConsoleTest, DateAndTimeTexts) {
    console::get_date_text(records().clock);
    console::get_time_text(records().clock);
    // The strings are read up to the first NUL, so the sizes of 10 and 8 also show that the
    // terminator stands right behind the text.
    const std::string date(records().clock.date_text.data());
    const std::string time(records().clock.time_text.data());
    ASSERT_EQ(date.size(), 10u) << date;
    ASSERT_EQ(time.size(), 8u) << time;
    const platform::LocalTime now = platform::local_time();
    EXPECT_EQ(date.substr(0, 4), std::to_string(now.year));
    EXPECT_EQ(date[4], '.');
    EXPECT_EQ(date[7], '.');
    EXPECT_EQ(time[2], ':');
    EXPECT_EQ(time[5], ':');
    // These are the places between the colons at 2 and 5. A blank there fails, so hours below ten
    // need their leading zero.
    for (int i : {0, 1, 3, 4, 6, 7}) EXPECT_TRUE(time[i] >= '0' && time[i] <= '9') << time;
    EXPECT_EQ(records().clock.date_text[10], '\0');
    EXPECT_EQ(records().clock.time_text[8], '\0');
}

TEST_F(ConsoleTest, ToHexConvertsDigitPairsOfEitherCase) {
    struct Case {
        char high, low;
        uint16_t value;
    };
    // The first character is the high digit: '7' and 'e' give 7 * 16 + 14 = 126, or 0x7E. The
    // empty output checked afterwards shows that a good pair writes nothing to the screen.
    const Case cases[] = {{'0', '9', 9}, {'f', 'F', 255}, {'F', 'f', 255}, {'a', '0', 0xA0},
                          {'0', '0', 0}, {'7', 'e', 0x7E}, {'9', 'A', 0x9A}};
    for (const Case& c : cases)
        EXPECT_EQ(console::to_hex_chars(c.high, c.low), c.value) << c.high << c.low;
    EXPECT_EQ(written(), "");
}

// Every pair of bytes decodes as the two digits do one by one, and a pair
// with any byte that is no digit is caught, wherever it lies in the run.
TEST_F(ConsoleTest, DecodeHexPairsAgreesWithTheDigitsForEveryPair) {
    for (unsigned high = 0; high < 256; ++high) {
        for (unsigned low = 0; low < 256; ++low) {
            // A negative value marks a byte that is no digit, so the pair is good when neither is
            // negative. The single digit decoder is the measure for both pair decoders below.
            const int h = platform::hex_digit(static_cast<unsigned char>(high));
            const int l = platform::hex_digit(static_cast<unsigned char>(low));
            // The pair in the middle of three good ones.
            const char text[8] = {'1', 'f', 'A', '0', char(high), char(low), '9', 'b'};
            uint8_t out[4] = {};
            const bool ok = console::decode_hex_pairs(text, out, 4);
            ASSERT_EQ(ok, h >= 0 && l >= 0) << high << " " << low;
            if (ok) {
                ASSERT_EQ(out[2], h * 16 + l) << high << " " << low;
                // The neighbours are checked too, since a decoder that works on several pairs at
                // once could spoil them while getting the middle one right.
                ASSERT_EQ(out[0], 0x1F);
                ASSERT_EQ(out[1], 0xA0);
                ASSERT_EQ(out[3], 0x9B);
            }
            // The same pair in each place of a record's 16 data pairs.
            const unsigned place = (high * 7 + low) % 16;
            // Pair k is the digit k twice, so it decodes to k * 0x11: pair 10, "aA", gives 0xAA.
            // The letters come in both cases. The 33rd character is the terminator, which is not
            // decoded.
            char data[33] = "00112233445566778899aAbBcCdDeEfF";
            data[2 * place] = char(high);
            data[2 * place + 1] = char(low);
            uint8_t bytes[16] = {};
            ASSERT_EQ(console::decode_hex_16(data, bytes), ok) << high << " " << low << " at " << place;
            if (ok) {
                for (unsigned k = 0; k < 16; ++k)
                    ASSERT_EQ(bytes[k], k == place ? h * 16 + l : k * 0x11) << high << " " << low << " byte " << k;
            }
        }
    }
}

// The program's own characters convert to what the system's converter makes
// of them, in any company; text with any other character goes to the
// system's converter whole.
TEST_F(ConsoleTest, ProgramCharactersConvertAsTheSystemConverts) {
    const std::string cases[] = {
        "\x81\x7E", "\x81\x9B", "\x81\xA8", "\x81\xAB",
        "(\x81\x9B) Normal end. ", "[Bin \x81\xA8ORV7]\x81\xAB\x81\x7E",
        "\x81\xA8\xB1",          // a half-width katakana after a known character
        "x\x81\x9B\x82\xA0",     // a hiragana after one
        "\x81\x9B" "end\x81",     // a lead byte cut off at the end
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        const std::string by_system = platform::cp932_to_utf8_by_system(text);
        // Each case holds bytes that conversion must change. Had the system's converter left the
        // text as it was, the comparison below would prove nothing.
        ASSERT_NE(by_system, text);
        EXPECT_EQ(platform::cp932_to_utf8(text), by_system);
    }
    // The fixed result holds the conversion to known bytes, apart from what the system's converter
    // says, and plain ASCII must pass unchanged.
    EXPECT_EQ(platform::cp932_to_utf8("\x81\x9B"), "\xE2\x97\x8B");
    EXPECT_EQ(platform::cp932_to_utf8("plain"), "plain");
}

// Texts of any length format whole, on either side of the stack buffer's size.
TEST_F(ConsoleTest, FormatKeepsTextsOfAnyLength) {
    // The "|7" adds two characters, so 253 to 256 give results of 255 to 258, one step at a time
    // across 256. The number after the filler shows that the end of a long text is not cut off.
    for (std::size_t n : {0u, 1u, 250u, 253u, 254u, 255u, 256u, 300u, 5000u}) {
        SCOPED_TRACE(n);
        const std::string filler(n, 'x');
        EXPECT_EQ(platform::format("%s|%d", filler.c_str(), 7), filler + "|7");
    }
}

TEST_F(ConsoleTest, ToHexFailureShowsBothCharactersThenEnds) {
    struct Case {
        char high, low;
        std::string high_text, low_text;
    };
    // Both characters are shown even if one of them is valid. The codes are printed as 16-bit
    // values, which is why a byte from 0x80 up gains a leading ff.
    const Case cases[] = {
        {'G', '0', "high(47)", "low (30)"},
        {'1', '\n', "high(31)", "low (0a)"},        // a valid high digit does not shorten it
        {'\x82', '0', "high(ff82)", "low (30)"},    // sign-extended lead byte
        {'0', 'g', "high(30)", "low (67)"},         // only a-f are folded
        {'b', '\xE0', "high(42)", "low (ffe0)"},    // shown after folding
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.high_text + " " + c.low_text);
        EXPECT_EQ(ends([&] { console::to_hex_chars(c.high, c.low); }), std::optional<int>(platform::exit_failure));
        // The low character is written on row 20, which the end line then blanks, so it can be
        // checked in the bytes but no longer on the grid. The high one on row 19 survives and is
        // checked in both.
        const std::string bytes = written();
        EXPECT_TRUE(bytes.starts_with(esc + "[19;02H" + esc + "[36m" + c.high_text + esc + "[20;02H" + esc +
                                      "[32m" + c.low_text + esc + "[m"))
            << bytes;
        const test::ScreenGrid grid(bytes);
        EXPECT_EQ(grid.text_at(2, 19, c.high_text.size()), c.high_text);
        EXPECT_EQ(grid.colour_at(2, 19), test::Colour::cyan);
        const std::string line = cp932_cross + " [to_hex] ASC -> HEX exchange is abnormal. ";
        EXPECT_EQ(grid.text_at(20, 20, line.size()), line) << grid.dump();
        EXPECT_EQ(grid.bells(), 6);
    }
}

TEST_F(ConsoleTest, ToAscGivesUpperCaseDigitsAndRefusesTheRest) {
    const std::string digits = "0123456789ABCDEF";
    // The result is the character's code in 16 bits: 10 gives 'A', 0x41.
    for (uint16_t v = 0; v < 16; ++v) EXPECT_EQ(console::to_asc(v), uint16_t(digits[v])) << v;
    // 16 is the first value past one digit. 0x30 is the code of '0', refused because a value is
    // expected here and not a character. The value is shown in lower-case hex without leading
    // zeros.
    for (const auto& [value, shown] : {std::pair<uint16_t, std::string>{16, "data(10)"},
                                       {0xFFFF, "data(ffff)"}, {0x30, "data(30)"}}) {
        SCOPED_TRACE(shown);
        EXPECT_EQ(ends([v = value] { console::to_asc(v); }), std::optional<int>(platform::exit_failure));
        const std::string bytes = written();
        // The end line blanks this text on row 20 as well, so the bytes are the place to look for
        // it.
        EXPECT_TRUE(bytes.starts_with(esc + "[20;02H" + esc + "[32m" + shown + esc + "[m")) << bytes;
        const test::ScreenGrid grid(bytes);
        const std::string line = cp932_cross + " [to_asc] HEX -> ASC exchange is abnormal. ";
        EXPECT_EQ(grid.text_at(20, 20, line.size()), line) << grid.dump();
    }
}

// A terminal only moves the cursor on a tab; the writer must blank the cells
// itself, counting from where its own cursor moves left it.
TEST_F(ConsoleTest, TabsBecomeBlanksToTheNextStop) {
    struct Case {
        std::function<void()> write;
        std::string bytes;
    };
    // Stops lie at columns 1, 9, 17 and so on. From column 5, "ab" leaves the cursor at 7, so two
    // blanks lead to 9. A tab on a stop goes a full eight further, column 0 counts like column 1,
    // and a line feed starts again at column 1. From 78, three blanks fill the row and the second
    // tab adds none.
    const Case cases[] = {
        {[&] { console::text("\t"); }, std::string(8, ' ')},
        {[&] { console::locate(5, 3); console::text("ab\tc"); }, esc + "[03;05Hab  c"},
        {[&] { console::locate(0, 3); console::text("\tx"); }, esc + "[03;00H" + std::string(8, ' ') + "x"},
        {[&] { console::locate(9, 3); console::text("\t"); }, esc + "[03;09H" + std::string(8, ' ')},
        {[&] { console::locate(20, 3); console::text("x\n\ty"); }, esc + "[03;20Hx\n" + std::string(8, ' ') + "y"},
        {[&] { console::locate(78, 3); console::text("\t\t"); }, esc + "[03;78H   "},
        {[&] { console::raw("abc\t"); }, "abc     "},
        // Colour changes and bells do not move the cursor.
        {[&] { console::text("ab"); console::set_color(2); console::beep(0); console::text("\t"); },
         "ab" + esc + "[31m\a      "},
        // A double-byte character takes two columns.
        {[&] { console::text("\x81\xA8\t"); }, "\x81\xA8      "},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Several cases write without a locate and count from column 1, so the cursor left by the
        // case before must be forgotten first.
        fresh();
        cases[i].write();
        EXPECT_EQ(written(), cases[i].bytes) << "case " << i;
    }
}

TEST_F(ConsoleTest, ProgramTextIsConvertedAfterTabsAreExpanded) {
    platform::screen().set_utf8(true);
    // On a UTF-8 terminal the arrow takes one column, so the tab needs seven
    // blanks to reach the stop at column 8.
    console::text("\x81\xA8\t|");
    EXPECT_EQ(written(), "\xE2\x86\x92       |");
    // raw() writes the bytes as given, so the same arrow stays in code page 932 even on a UTF-8
    // terminal.
    console::raw("\x81\xA8");
    EXPECT_EQ(written(), "\x81\xA8");
}

}  // namespace
}  // namespace orv7
