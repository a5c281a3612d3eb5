// Plain output: the screen routines write nothing, and the few event points
// write one line each (end line, sense data, progress, usage texts).
#include <gtest/gtest.h>

#include "support/fresh_program.h"

#include <algorithm>
#include <string>
#include <vector>

#include "console/banners.h"
#include "console/messages.h"
#include "console/plain_lines.h"
#include "console/screen_control.h"
#include "console/status_panel.h"
#include "platform/locale_kind.h"
#include "platform/process_end.h"
#include "platform/screen.h"
#include "state/records.h"
#include "state/settings.h"

namespace orv7 {
namespace {

using platform::LocaleKind;

const char* kind_name(LocaleKind kind) {
    switch (kind) {
    case LocaleKind::utf8: return "UTF-8";
    case LocaleKind::cp932: return "code page 932";
    default: return "other";
    }
}

bool all_ascii(const std::string& bytes) {
    return std::none_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

class PlainOutput : public test::FreshProgram {
protected:
    void fresh() override {
        FreshProgram::fresh();
        platform::screen().set_mode(platform::OutputMode::plain);
    }
    // The program started in a locale of this kind.
    static void use_locale(LocaleKind kind) {
        platform::set_locale_kind(kind);
        platform::screen().set_utf8(kind == LocaleKind::utf8);
    }
    static std::vector<std::string> lines_of(const std::string& text) {
        std::vector<std::string> lines;
        std::size_t from = 0;
        for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', from)) {
            lines.push_back(text.substr(from, nl - from));
            from = nl + 1;
        }
        EXPECT_EQ(from, text.size()) << "the output ends with a whole line";
        return lines;
    }
};

TEST_F(PlainOutput, ScreenRoutinesWriteNothingAndLinesShowNoControls) {
    console::clear_screen();
    console::set_color(console::red);
    console::locate(20, 20);
    console::text("text\t\n");
    console::textf("%d", 5);
    console::raw("name");
    console::beep(5);
    panel().show_run_panel(engine().transfer.block_address);
    panel().show_mode();
    EXPECT_EQ(take_shown(), "");
    // A name with control bytes cannot drive the terminal.
    platform::screen().line("a\x1b[31mb\tc\x7f");
    EXPECT_EQ(take_shown(), "a?[31mb?c?\n");

    // The other modes write no line.
    for (platform::OutputMode mode : {platform::OutputMode::screen, platform::OutputMode::json}) {
        platform::screen().set_mode(mode);
        platform::screen().line("event");
        console::plain_line("event");
        panel().plain_progress(engine().transfer.block_address);
        panel().plain_transfer_complete();
        EXPECT_EQ(take_shown(), "");
    }
}

// The end line as the screen shows it (mark, tag or name, text), in the
// locale's character set (ASCII marks where it is neither UTF-8 nor code
// page 932), without bells; the sense data after a SCSI failure.  Names
// are written as they are but for what would drive the terminal in that
// locale (0x81 and 0x9B where it is neither UTF-8 nor code page 932).
TEST_F(PlainOutput, EndLineAndSenseLine) {
    struct Case {
        uint16_t code;
        std::string given;
        LocaleKind locale;
        int status;
        std::vector<std::string> lines;
    };
    const std::string zero_sense = "sense: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
    const Case cases[] = {
        {console::msg_normal_end, "", LocaleKind::cp932, 0, {"(\x81\x9B) Normal end."}},
        {console::msg_normal_end, "", LocaleKind::utf8, 0, {"(\xE2\x97\x8B) Normal end."}},
        {console::msg_normal_end, "", LocaleKind::other, 0, {"(o) Normal end."}},
        {console::msg_dont_open, "fw.bin", LocaleKind::utf8, 1, {"(\xC3\x97) fw.bin  don't open."}},
        {console::msg_dont_open, "f\x1bw\n", LocaleKind::cp932, 1, {"(\x81\x7E) f?w?  don't open."}},
        {console::msg_dont_open, "caf\xE9\x81\x9B.bin", LocaleKind::other, 1, {"(x) caf\xE9??.bin  don't open."}},
        {console::msg_dont_open, "caf\x81\x9B.bin", LocaleKind::cp932, 1, {"(\x81\x7E) caf\x81\x9B.bin  don't open."}},
        {console::msg_option_abnormal, "[option]", LocaleKind::cp932, 1, {"(\x81\x7E) [option] Option switch is abnormal."}},
        {console::msg_option_abnormal, "[option]", LocaleKind::other, 1, {"(x) [option] Option switch is abnormal."}},
        {console::msg_scsi_command_error, "[down_load]", LocaleKind::utf8, 1,
         {"(\xC3\x97) [down_load] SCSI command error.", zero_sense}},
        {console::msg_scsi_id_abnormal, "[option]", LocaleKind::cp932, 1, {"(\x81\x7E) [option] SCSI ID is abnormal.", zero_sense}},
        {console::msg_scsi_command_error, "[down_load]", LocaleKind::other, 1,
         {"(x) [down_load] SCSI command error.", zero_sense}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given + " " + std::to_string(c.code) + " in " + kind_name(c.locale));
        fresh();
        use_locale(c.locale);
        // The failure report clears what the buffer held: no manager, no sense.
        image_buffer[0] = 0x70;
        const test::Ended end = run([&] { console::exit_message(c.code, c.given); });
        EXPECT_EQ(end.exit_status(), c.status);
        EXPECT_EQ(lines_of(screen()), c.lines);
    }
}

// In a locale that is neither UTF-8 nor code page 932 (C, ISO-8859-1, where
// 0x9B is a control character) no end line of any code and no usage line
// carries a byte above ASCII of the program's own.
TEST_F(PlainOutput, OtherLocalesGetOnlyAsciiFromTheProgram) {
    for (uint16_t code = 0; code < console::message_count; ++code) {
        SCOPED_TRACE(code);
        fresh();
        use_locale(LocaleKind::other);
        run([&] { console::exit_message(code, code == console::msg_normal_end ? "" : "[tag]"); });
        const std::string shown = screen();
        EXPECT_TRUE(all_ascii(shown)) << shown;
        EXPECT_TRUE(shown.starts_with(code == console::msg_normal_end ? "(o) " : "(x) [tag] ")) << shown;
    }
    fresh();
    use_locale(LocaleKind::other);
    run([&] { console::show_usage(0); });
    EXPECT_TRUE(all_ascii(screen())) << screen();
}

// The stand-ins replace whole double-byte characters: a trail byte never
// starts one, and characters without a stand-in stay as they were.
TEST_F(PlainOutput, AsciiStandInsTakeWholeCharacters) {
    struct Case {
        std::string cp932, ascii;
    };
    const Case cases[] = {
        {"(\x81\x9B) Normal end.", "(o) Normal end."},
        {"(\x81\x7E) x", "(x) x"},
        {"[Bin \x81\xA8ORV7]\x81\xAB", "[Bin ->ORV7]v"},
        {"\x88\x81\x9B", "\x88\x81\x9B"},   // a kanji whose trail byte is 0x81, then a cut-off lead byte
        {"\x82\xA0\x81\x9B", "\x82\xA0o"},   // a hiragana, then a circle
        {"\xB1\x81\x9B", "\xB1o"},             // a half-width katakana is one byte
        {"end\x81", "end\x81"},                  // a lead byte cut off
    };
    for (const Case& c : cases) EXPECT_EQ(console::ascii_stand_ins(c.cp932), c.ascii) << c.cp932;
}

TEST_F(PlainOutput, ProgressLines) {
    struct Case {
        uint64_t done, total;
        long long ms;
        std::string line;
    };
    const Case cases[] = {
        {0, 491584, 0, "0% 0 of 491584 bytes"},
        {245792, 491584, 1000, "50% 245792 of 491584 bytes, 0.2 MB/s"},
        {491584, 491584, 250, "100% 491584 of 491584 bytes, 2.0 MB/s"},
        {3000000, 3000000, 1500, "100% 3000000 of 3000000 bytes, 2.0 MB/s"},
        {100, 0, 10, "100% 100 of 0 bytes, 0.0 MB/s"},
        {1, 3, 0, "33% 1 of 3 bytes"},
    };
    for (const Case& c : cases) EXPECT_EQ(console::progress_line(c.done, c.total, c.ms), c.line);
}

// A download of the default image: 64 header bytes and 0x78000 of firmware.
TEST_F(PlainOutput, ProgressZeroFirstThenAtMostOneASecondAndHundredOnlyAtTheEnd) {
    settings.job_type = state::job_download;
    const std::string total = std::to_string(0x78000 + 64);
    auto& p = panel().plain_progress_lines();
    engine().transfer.block_address = 0;
    panel().show_progress(engine().transfer.block_address);
    EXPECT_EQ(take_shown(), "0% 0 of " + total + " bytes\n");

    engine().transfer.block_address = 0x3C020;
    panel().show_progress(engine().transfer.block_address);
    EXPECT_EQ(take_shown(), "") << "within a second of the last line";
    p.last_line_ms -= 1000;
    panel().show_progress(engine().transfer.block_address);
    const std::string half = take_shown();
    EXPECT_TRUE(half.starts_with("50% 245792 of " + total + " bytes")) << half;

    // The last block is under way, not done: no 100% yet.
    engine().transfer.block_address = 0x78040;
    p.last_line_ms -= 1000;
    panel().show_progress(engine().transfer.block_address);
    EXPECT_EQ(take_shown(), "");
    panel().plain_transfer_complete();
    const std::string end = take_shown();
    EXPECT_TRUE(end.starts_with("100% " + total + " of " + total + " bytes")) << end;
    panel().plain_transfer_complete();
    panel().show_progress(engine().transfer.block_address);
    EXPECT_EQ(take_shown(), "");
}

// What each job counts, as its panel shows the end: the transfer from
// where its block address starts.
TEST_F(PlainOutput, EachJobCountsItsOwnTransfer) {
    struct Case {
        uint16_t job;
        uint16_t binary_input;
        uint32_t start;   // block_address at the first progress point
        std::string total;
    };
    const Case cases[] = {
        {state::job_download, 1, 0, "491584"},
        {state::job_vector_load, 0, 0, "16448"},
        {state::job_disk_write, 1, 0x8000, "1966080"},   // the image to each of the four areas in turn
        {state::job_disk_write, 0, 0, "491584"},
        {state::job_upload, 0, 0x8000, "491520"},
        {state::job_disk_read, 1, 0x8000, "491520"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.job);
        fresh();
        settings.job_type = c.job;
        settings.binary_input = c.binary_input;
        engine().transfer.block_address = c.start;
        panel().plain_progress(engine().transfer.block_address);
        EXPECT_EQ(take_shown(), "0% 0 of " + c.total + " bytes\n");
        panel().plain_transfer_complete();
        EXPECT_TRUE(take_shown().starts_with("100% " + c.total + " of " + c.total + " bytes"));
    }
}

// The run panel's end figure and plain output's total are one figure, the
// header and the image above the vector address (the vector area for the
// vector load); a vector address above the ROM's end wraps on the panel,
// as it always has, while plain output counts what is sent: the header.
TEST_F(PlainOutput, ThePanelsEndAndThePlainTotalAreOneFigure) {
    struct Case {
        uint16_t job;
        uint32_t rom_size, vector_address;
        std::string panel, total;
    };
    const Case cases[] = {
        {state::job_download, 524288, 32768, "[00078040]", "491584"},
        {state::job_download, 1048576, 65536, "[000f0040]", "983104"},
        {state::job_download, 524288, 524288, "[00000040]", "64"},
        {state::job_download, 524288, 589824, "[ffff0040]", "64"},
        {state::job_vector_load, 524288, 32768, "[00004040]", "16448"},
        {state::job_vector_load, 1048576, 65536, "[00004040]", "16448"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.panel);
        fresh();
        settings.job_type = c.job;
        settings.rom_size = c.rom_size;
        settings.vector_address = c.vector_address;
        platform::screen().set_mode(platform::OutputMode::screen);
        panel().show_totals();
        EXPECT_NE(take_shown().find(c.panel), std::string::npos);
        platform::screen().set_mode(platform::OutputMode::plain);
        panel().plain_progress(0);
        EXPECT_EQ(take_shown(), "0% 0 of " + c.total + " bytes\n");
    }
}

TEST_F(PlainOutput, UsageScreenTextsAsLines) {
    struct Case {
        LocaleKind locale;
        std::string arrow;
    };
    const Case cases[] = {{LocaleKind::utf8, "\xE2\x86\x92"}, {LocaleKind::cp932, "\x81\xA8"}, {LocaleKind::other, "->"}};
    for (const Case& c : cases) {
        for (int status : {0, 1}) {
            SCOPED_TRACE(kind_name(c.locale));
            fresh();
            use_locale(c.locale);
            EXPECT_EQ(run([&] { console::show_usage(status); }).exit_status(), status);
            const std::vector<std::string> lines = lines_of(screen());
            ASSERT_EQ(lines.size(), 5u) << screen();
            EXPECT_EQ(lines[0], "[ ORV7 Down Load  for DOS/V  Ver 1.02 ]");
            EXPECT_TRUE(lines[1].starts_with("[ (C) 1996 ") && lines[1].ends_with(" ]")) << lines[1];
            EXPECT_EQ(lines[2], "Sample : KRTxx ORV7xxxx.Bxx /D  /ID=4");
            EXPECT_EQ(lines[3], "Option : /D       ( Down load  function [Bin " + c.arrow + "ORV7] )");
            EXPECT_EQ(lines[4], "Help   : orv7dl --help  ( all jobs, switches and options )");
        }
    }
}

TEST_F(PlainOutput, TitlesWithoutBrackets) {
    EXPECT_EQ(console::title_text(state::job_download), "Down load  program for DOS/V Ver 1.06");
    EXPECT_EQ(console::title_text(state::job_disk_read), "Disk Read  program for DOS/V Ver 1.00");
    EXPECT_EQ(console::title_text(state::job_usage), "");
}

}  // namespace
}  // namespace orv7
