// The built program, run as a user would: usage screen, start-up failures,
// the option parser's end lines, a job banner, and the terminal afterwards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/run.h"
#include "support/screen_grid.h"
#include "support/usage_words.h"

namespace orv7::test {
namespace {

const std::string cp932_cross = "(\x81\x7E)";
const std::string utf8_cross = "(\xC3\x97)";
const std::string cp932_arrow = "\x81\xA8";
const std::string utf8_arrow = "\xE2\x86\x92";

// A table that stays valid as the manager table grows: one emulated ORV7.
const char* const one_device_table = "adapter 0 emulated bus\ntarget 0:4 orv7\n";

std::string describe(const RunResult& r, const ScreenGrid& grid) {
    return "status " + std::to_string(r.status) + (r.timed_out ? " (timed out)" : "") + "\nscreen:\n" +
           grid.dump() + "stderr: " + r.err;
}

// Names in the sandbox, to show that a run touched no file.
std::set<std::string> listing(const Sandbox& box) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(box.dir()))
        names.insert(std::filesystem::relative(entry.path(), box.dir()).string());
    return names;
}

// sense_dump: codes 23-28 show the device's sense data beside the line.
void expect_end_line(const RunResult& r, const ScreenGrid& grid, const std::string& mark,
                     const std::string& rest, bool sense_dump = false) {
    const std::string line = mark + " " + rest;
    const std::string shown = grid.text_at(20, 20, 61);   // columns 20-80
    EXPECT_EQ(shown.substr(0, line.size()), line) << describe(r, grid);
    EXPECT_EQ(grid.colour_at(20, 20), Colour::red);
    EXPECT_EQ(grid.colour_at(30, 20), Colour::red);
    if (!sense_dump) {
        EXPECT_EQ(grid.text_at(1, 20, 19), std::string(19, ' ')) << describe(r, grid);
    }
    EXPECT_EQ(grid.bells(), 6);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(r.timed_out);
}

// The usage screen, whatever words select no job: status 0 when it was
// asked for (no words, /? alone), 1 when the words chose no job (decided
// change: a mistyped job is no success).
TEST(Usage, ShowsTheFixedRowsInTheirColoursAndEndsWithItsStatus) {
    Sandbox box;
    box.write_table("");
    const UsageWords cases[] = {
        {{}, 0}, {{"/?"}, 0}, {{"file.bin"}, 1}, {{"./-D"}, 1}, {{"/98", "/AT", "/S4M"}, 1},
        {{"fw.bin", "./-D", "/ID=4"}, 1}, {{"fw.bin", "/ID=4"}, 1}, {{"/?", "/?"}, 1},
    };
    for (const UsageWords& c : cases) {
        const std::vector<std::string>& words = c.words;
        std::string all;
        for (const std::string& w : words) all += w + " ";
        SCOPED_TRACE("words: " + all);
        const RunResult r = box.run(words);
        const ScreenGrid grid(r.out);
        EXPECT_EQ(r.status, c.status) << describe(r, grid);
        EXPECT_FALSE(r.timed_out);
        // A chosen-no-job run says so on standard error, pointing to --help.
        if (c.status == 0) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_NE(r.err.find("no job"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
        }

        struct Row {
            int row;
            std::string text;
            Colour colour;
        };
        const Row rows[] = {
            {1, "        [ ORV7 Down Load  for DOS/V  Ver 1.02 ]        ", Colour::red},
            {4, "Sample : KRTxx ORV7xxxx.Bxx /D  /ID=4                  ", Colour::yellow},
            {6, "Option : /D       ( Down load  function [Bin " + cp932_arrow + "ORV7] ) ", Colour::yellow},
        };
        for (const Row& row : rows) {
            EXPECT_EQ(grid.text_at(15, row.row, row.text.size()), row.text) << describe(r, grid);
            EXPECT_EQ(grid.colour_at(15, row.row), row.colour) << "row " << row.row;
            EXPECT_EQ(grid.text_at(1, row.row, 14), std::string(14, ' '));
        }
        // The maker's notice: framed like row 1, 55 characters, in green.
        const std::string notice = grid.text_at(15, 2, 55);
        EXPECT_TRUE(notice.starts_with("        [ ") && notice.ends_with(" ]        ")) << notice;
        EXPECT_EQ(grid.text_at(70, 2, 11), std::string(11, ' '));
        EXPECT_EQ(grid.colour_at(15, 2), Colour::green);
        EXPECT_EQ(grid.colour_at(69, 2), Colour::green);
        for (int row : {3, 5}) EXPECT_EQ(grid.row_text(row), std::string(80, ' ')) << "row " << row;
        // The row left free names --help.
        const std::string help_row = "Help   : orv7dl --help  ( all jobs, switches and options )";
        EXPECT_EQ(grid.text_at(15, 8, help_row.size()), help_row) << describe(r, grid);
        EXPECT_EQ(grid.colour_at(15, 8), Colour::magenta);
        EXPECT_EQ(grid.text_at(1, 8, 14), std::string(14, ' '));
        for (int row = 7; row <= 25; ++row) {
            if (row == 8) continue;
            EXPECT_EQ(grid.row_text(row), std::string(80, ' ')) << "row " << row;
        }

        // No end line, no bell, and the normal colour is left set.
        EXPECT_EQ(grid.bells(), 0);
        EXPECT_TRUE(r.out.ends_with("\x1b[m")) << describe(r, grid);
        EXPECT_EQ(grid.unknown_sequences(), 0);
    }
}

TEST(Usage, ArrowIsUtf8UnderAUtf8Locale) {
    Sandbox box;
    box.write_table("");
    const RunResult r = box.run({}, {}, "C.UTF-8");
    const ScreenGrid grid(r.out, true);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(grid.text_at(15, 6, 54),
              "Option : /D       ( Down load  function [Bin " + utf8_arrow + "ORV7] ) ")
        << describe(r, grid);
    // One cell for the arrow instead of two: the row is one cell shorter.
    EXPECT_EQ(grid.text_at(69, 6, 12), std::string(12, ' '));
    EXPECT_EQ(r.out.find(cp932_arrow), std::string::npos);
    EXPECT_EQ(grid.text_at(15, 1, 55), "        [ ORV7 Down Load  for DOS/V  Ver 1.02 ]        ");
}

TEST(StartUp, WithoutAManagerTableTheRunEndsBeforeTheSwitchesAreRead) {
    if (std::filesystem::exists("/etc/scsimgr.conf"))
        GTEST_SKIP() << "/etc/scsimgr.conf exists on this machine, so the manager is always found";
    Sandbox box;
    for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{{}, {"/E"}, {"/D"}}) {
        SCOPED_TRACE(words.empty() ? std::string("no words") : words[0]);
        const RunResult r = box.run(words);
        const ScreenGrid grid(r.out);
        expect_end_line(r, grid, cp932_cross, "[main] ASPI manager not found. ");
    }
    // A folder named like the table is no table.
    std::filesystem::create_directory(box.dir() / "scsimgr.conf");
    const RunResult r = box.run({});
    const ScreenGrid grid(r.out);
    expect_end_line(r, grid, cp932_cross, "[main] ASPI manager not found. ");
}

TEST(StartUp, AnEmptyManagerTableIsFound) {
    Sandbox box;
    box.write_table("");
    const RunResult r = box.run({"/E"});
    const ScreenGrid grid(r.out);
    expect_end_line(r, grid, cp932_cross, "[option] Option switch is abnormal. ");
}

TEST(Options, RefusedSwitchesEndWithTheirLine) {
    Sandbox box;
    box.write_table(one_device_table);
    struct Case {
        std::vector<std::string> words;
        std::string locale;
        std::string mark;
        std::string rest;
        bool sense_dump = false;
    };
    const Case cases[] = {
        {{"/E"}, "C", cp932_cross, "[option] Option switch is abnormal. "},
        {{"/E"}, "C.UTF-8", utf8_cross, "[option] Option switch is abnormal. "},
        {{"file.bin", "/D/ID=4"}, "C", cp932_cross, "[option] Option switch is abnormal. "},
        {{"file.bin", "/D", "/ID=8"}, "C", cp932_cross, "[option] SCSI ID is abnormal. ", true},
        {{"/STEP=03"}, "C", cp932_cross, "[option] Abnormal data input. "},
        {{"/ZXY"}, "C", cp932_cross, "[to_hex] ASC -> HEX exchange is abnormal. "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.back() + " under " + c.locale);
        const RunResult r = box.run(c.words, {}, c.locale);
        const ScreenGrid grid(r.out, c.locale == "C.UTF-8");
        expect_end_line(r, grid, c.mark, c.rest, c.sense_dump);
        // The parser ends the run before the screen is cleared for a job.
        EXPECT_EQ(r.out.find("\x1b[2J"), std::string::npos);
        // The mark's bytes stand in the output as they are.
        EXPECT_NE(r.out.find(c.mark + " " + c.rest), std::string::npos);
    }
}

// Upload and disk read need a revision; the check comes after the banner,
// run panel and mode mark and before any file is touched.
TEST(Jobs, WithoutRevisionShowBannerPanelAndModeThenCode37) {
    Sandbox box;
    box.write_table(one_device_table);
    // What the manager sets up for its bus at start-up is no job's doing.
    ASSERT_EQ(box.run({}).status, 0);
    const std::set<std::string> before = listing(box);
    struct Case {
        std::vector<std::string> words;
        std::string title;
        std::string step;
    };
    const Case cases[] = {
        {{"out.s28", "/U"}, "[ Up   load  program for DOS/V Ver 1.01 ]   ", "(0100Step)"},
        {{"out.bin", "/KR2"}, "[ Disk Read  program for DOS/V Ver 1.00 ]   ", "(0200Step)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.back());
        const RunResult r = box.run(c.words);
        const ScreenGrid grid(r.out);

        EXPECT_EQ(grid.text_at(23, 1, c.title.size()), c.title) << describe(r, grid);
        EXPECT_EQ(grid.colour_at(23, 1), Colour::red);
        // The notice row has the title's width and frame.
        const std::string notice = grid.text_at(23, 2, c.title.size());
        EXPECT_EQ(notice.front(), '[') << notice;
        EXPECT_EQ(notice.find(']'), c.title.find(']')) << notice;
        EXPECT_EQ(notice.substr(c.title.find(']') + 1), "   ");
        EXPECT_EQ(grid.colour_at(23, 2), Colour::green);
        EXPECT_EQ(grid.text_at(23 + int(c.title.size()), 2, 80 - 22 - c.title.size()),
                  std::string(80 - 22 - c.title.size(), ' '));

        // Run panel and mode mark.
        EXPECT_EQ(grid.text_at(1, 1, 10), "[00000000]");
        EXPECT_EQ(grid.colour_at(1, 1), Colour::yellow);
        EXPECT_EQ(grid.text_at(15, 3, 54), "[ F:fast mode, N:normal mode, Esc:exit, D:trace data ]");
        EXPECT_EQ(grid.text_at(1, 4, 10), "[00080000]");
        EXPECT_EQ(grid.text_at(1, 6, 10), c.step);
        EXPECT_EQ(grid.text_at(1, 8, 10), "  (fast)  ");
        EXPECT_EQ(grid.colour_at(3, 8), Colour::green);

        expect_end_line(r, grid, cp932_cross, "[main] Firmware revision don't define. ");
        EXPECT_EQ(grid.row_text(24), std::string(80, ' '));   // no access time after a failure
        EXPECT_EQ(listing(box), before);
    }
}

// A download without a device (/DX) runs to the normal end: the access time
// on row 24, then the circle mark and "Normal end." in yellow, no bell.
TEST(NormalEnd, EndLineAndAccessTime) {
    Sandbox box;
    box.write_table("");
    const std::string image = (box.dir() / "fw.bin").string();
    ASSERT_EQ(std::system((std::string("'") + ORV7_MKIMAGE_PATH + "' '" + image + "'").c_str()), 0);
    struct Case {
        std::string locale;
        std::string circle;
    };
    const Case cases[] = {{"C", "(\x81\x9B)"}, {"C.UTF-8", "(\xE2\x97\x8B)"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        const RunResult r = box.run({"fw.bin", "/DX"}, {}, c.locale);
        const ScreenGrid grid(r.out, c.locale == "C.UTF-8");
        EXPECT_EQ(r.status, 0) << describe(r, grid);
        EXPECT_FALSE(r.timed_out);
        const std::string line = c.circle + " Normal end. ";
        EXPECT_NE(r.out.find("\x1b[20;20H\x1b[33m" + line + "\n\x1b[m"), std::string::npos) << describe(r, grid);
        const std::size_t cells = (c.locale == "C" ? 4 : 3) + 13;
        EXPECT_EQ(grid.text_at(20, 20, cells + 1), line + " ") << describe(r, grid);
        EXPECT_EQ(grid.colour_at(20, 20), Colour::yellow);
        EXPECT_EQ(grid.text_at(1, 20, 19), std::string(19, ' '));
        EXPECT_EQ(grid.bells(), 0);
        const std::string time = grid.text_at(23, 24, 26);
        EXPECT_TRUE(time.starts_with("[ access time = 00:00:0") && time.ends_with(" ]")) << time;
        EXPECT_EQ(grid.colour_at(23, 24), Colour::cyan);
    }
}

// In a real terminal the keyboard modes are changed for the run; every end
// must put them back.
TEST(Terminal, ModesAreRestoredAfterEveryEnd) {
    Sandbox box;
    box.write_table(one_device_table);
    for (const std::vector<std::string>& words :
         std::vector<std::vector<std::string>>{{"/U"}, {"/E"}, {"x.bin", "/D"}}) {
        SCOPED_TRACE(words.back());
        const RunResult r = box.run_in_pty(words, {});
        const ScreenGrid grid(r.out);
        EXPECT_EQ(r.status, 1) << describe(r, grid);
        EXPECT_FALSE(r.timed_out);
        EXPECT_TRUE(r.terminal_restored);
        EXPECT_EQ(grid.bells(), 6);
        EXPECT_EQ(grid.text_at(20, 20, 4), cp932_cross) << describe(r, grid);
    }
    const RunResult usage = box.run_in_pty({}, {});
    EXPECT_EQ(usage.status, 0);
    EXPECT_TRUE(usage.terminal_restored);

    const std::string image = (box.dir() / "fw.bin").string();
    ASSERT_EQ(std::system((std::string("'") + ORV7_MKIMAGE_PATH + "' '" + image + "'").c_str()), 0);
    const RunResult normal = box.run_in_pty({"fw.bin", "/DX"}, {});
    EXPECT_EQ(normal.status, 0) << ScreenGrid(normal.out).dump();
    EXPECT_TRUE(normal.terminal_restored);
}

}  // namespace
}  // namespace orv7::test
