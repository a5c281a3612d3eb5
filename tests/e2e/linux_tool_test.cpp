// The program as operators and scripts use it on Linux: --help and
// --version, plain output through a pipe, keys only from a terminal unless
// asked, absolute paths, the statuses of mistyped words, and the terminal
// handed back clean.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "emulated_bus.h"
#include "support/bus_log.h"
#include "support/run.h"
#include "support/screen_grid.h"
#include "support/usage_words.h"
#include "sense_checks.h"

namespace orv7::test {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t firmware_size = 0x78000;   // the default image above the vector area
const std::string cp932_circle = "(\x81\x9B)";
const std::string utf8_circle = "(\xE2\x97\x8B)";
const std::string utf8_cross = "(\xC3\x97)";
// Plain output in a locale that is neither UTF-8 nor code page 932 (C).
const std::string ascii_circle = "(o)";
const std::string ascii_cross = "(x)";
const std::string commit_cdb = "3B050000000000000000";

std::string describe(const RunResult& r) {
    return "status " + std::to_string(r.status) + (r.timed_out ? " (timed out)" : "") + "\nstdout:\n" + r.out +
           "\nstderr: " + r.err;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', from)) {
        std::string line = text.substr(from, nl - from);
        if (!line.empty() && line.back() == '\r') line.pop_back();   // a terminal's line ends
        lines.push_back(line);
        from = nl + 1;
    }
    if (from < text.size()) lines.push_back(text.substr(from));
    return lines;
}

bool committed(const Sandbox& box) {
    for (const LoggedCommand& c : read_command_log(box))
        if (c.cdb == commit_cdb) return true;
    return false;
}

bool has_control_bytes(const std::string& s) {
    return s.find('\x1b') != std::string::npos || s.find('\a') != std::string::npos;
}

// libiscsi brings libibverbs, librdmacm and libnl with it: the program does
// not link it, and loads it only for a table that names an iscsi adapter.
// libsgutils2 stays linked.
// libiscsi is loaded only when a table names an iscsi adapter, libsgutils2
// only when a run opens an sg node (or puts a sense into words), nettle only
// when a run hashes (--inspect): a run that needs none starts without their
// relocations.
TEST(LinuxTool, LibiscsiLibsgutils2AndNettleAreLoadedOnlyWhenNeeded) {
    Sandbox sb;
    const RunResult needed = sb.run_script("readelf -d \"$ORV7DL\" | grep NEEDED");
    ASSERT_EQ(needed.status, 0) << describe(needed);
    EXPECT_EQ(needed.out.find("libsgutils2"), std::string::npos) << needed.out;
    EXPECT_EQ(needed.out.find("libiscsi"), std::string::npos) << needed.out;
    EXPECT_EQ(needed.out.find("libnettle"), std::string::npos) << needed.out;

    struct Case {
        const char* name;
        std::string table;
        const char* words;
        bool iscsi, sgutils, nettle;
    };
    const Case cases[] = {
        // The usage screen reads the table.
        {"emulated bus only", orv7_table(), "", false, false, false},
        {"--inspect", orv7_table(), "--inspect scsimgr.conf", false, false, true},
        {"an iscsi adapter", orv7_table("adapter 1 iscsi\ntarget 1:2 iscsi iscsi://127.0.0.1:1/iqn.2026-01.local.test:none/0\n"),
         "", true, false, false},
        {"an sg adapter, no node opened", "adapter 0 sg 0:0\ntarget 0:4 sg /dev/null\n", "", false, false, false},
        {"an sg adapter, its node opened", "adapter 0 sg 0:0\ntarget 0:4 sg /dev/null\n", "kr.bin /KR1 /NAB /ID=4", false,
         true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sb.write_table(c.table);
        // The loader names each library it loads.
        const RunResult r =
            sb.run_script(std::string("LD_DEBUG=files \"$ORV7DL\" ") + c.words + " 2>&1 >/dev/null | grep 'file=' || true");
        EXPECT_EQ(r.out.find("file=libsgutils2") != std::string::npos, c.sgutils) << r.out;
        EXPECT_EQ(r.out.find("file=libiscsi") != std::string::npos, c.iscsi) << r.out;
        EXPECT_EQ(r.out.find("file=libibverbs") != std::string::npos, c.iscsi) << r.out;
        EXPECT_EQ(r.out.find("file=libnettle") != std::string::npos, c.nettle) << r.out;
    }
    const std::string iscsi_table = cases[2].table;
    ASSERT_NE(iscsi_table.find("iscsi"), std::string::npos);
    sb.write_table(iscsi_table);

    // Without the library (hidden in a mount namespace of the test's own) a
    // table naming an iscsi adapter is refused with one line that says why.
    const RunResult hidden = sb.run_script(
        "lib=$(/sbin/ldconfig -p | awk '/libiscsi\\.so\\./ { print $NF; exit }')\n"
        "[ -n \"$lib\" ] && unshare -rm true 2>/dev/null || exit 77\n"
        "exec unshare -rm sh -c 'mount --bind /dev/null \"$1\" && exec \"$ORV7DL\" /D x.bin /ID=2' sh \"$(realpath "
        "\"$lib\")\"\n");
    if (hidden.status == 77) GTEST_SKIP() << "no mount namespace for the test";
    EXPECT_EQ(hidden.status, 1) << describe(hidden);
    EXPECT_NE(hidden.err.find("scsimgr.conf:4: an iscsi adapter needs libiscsi (libiscsi.so."), std::string::npos)
        << hidden.err;
    EXPECT_NE(hidden.err.find("which cannot be loaded: "), std::string::npos) << hidden.err;
    EXPECT_NE(hidden.out.find("ASPI manager not found."), std::string::npos) << describe(hidden);

    // Without libsgutils2 an sg node is not opened, and the line says why.
    sb.write_table("adapter 0 sg 0:0\ntarget 0:4 sg /dev/null\n");
    const RunResult no_sg = sb.run_script(
        "lib=$(/sbin/ldconfig -p | awk '/libsgutils2.*\\.so\\./ { print $NF; exit }')\n"
        "[ -n \"$lib\" ] && unshare -rm true 2>/dev/null || exit 77\n"
        "exec unshare -rm sh -c 'mount --bind /dev/null \"$1\" && exec \"$ORV7DL\" --output=plain kr.bin /KR1 /NAB /ID=4' "
        "sh \"$(realpath \"$lib\")\"\n");
    EXPECT_EQ(no_sg.status, 1) << describe(no_sg);
    EXPECT_NE(no_sg.err.find("cannot open /dev/null (adapter 0, target 4): libsgutils2"), std::string::npos)
        << no_sg.err;
    EXPECT_NE(no_sg.err.find(" cannot be loaded: "), std::string::npos) << no_sg.err;
}

// --help and --version need no manager table and never read one: a table
// that would refuse every run is left alone.
TEST(LinuxTool, HelpAndVersionReadNoTable) {
    Sandbox box;
    box.write_table("this is no table\n");
    const RunResult help = box.run_as_is({"--help"});
    EXPECT_EQ(help.status, 0) << describe(help);
    EXPECT_EQ(help.err, "");
    EXPECT_FALSE(has_control_bytes(help.out));
    for (const char* piece : {"Usage: orv7dl", "/D", "/U", "/KW", "/KR", "/V", "/ID=", "--output=screen",
                              "--output=plain", "--keys=stdin", "--version", "Exit status", "128+N",
                              "./scsimgr.conf", "/etc/scsimgr.conf", "not a\n                 dry run"})
        EXPECT_NE(help.out.find(piece), std::string::npos) << piece;
    const std::string examples = help.out.substr(help.out.find("Examples:"));
    EXPECT_EQ(std::count(examples.begin(), examples.end(), '\n'), 3) << examples;

    // -h is --help, wherever it stands, also among other words.
    const RunResult h = box.run_as_is({"fw.bin", "/D", "-h"});
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.out, help.out);

    const RunResult version = box.run_as_is({"--version"});
    EXPECT_EQ(version.status, 0) << describe(version);
    EXPECT_EQ(version.err, "");
    const std::vector<std::string> lines = lines_of(version.out);
    ASSERT_EQ(lines.size(), 2u) << version.out;
    EXPECT_EQ(lines[0], std::string("orv7dl ") + ORV7_PROJECT_VERSION);
    for (const char* backend : {"emulated", "sg", "iscsi"}) EXPECT_NE(lines[1].find(backend), std::string::npos);
}

// An unknown option or value ends with status 1 and one line pointing to
// --help, before the table is read (the broken table says nothing).
TEST(LinuxTool, UnknownOptionsEndBeforeTheTableIsRead) {
    Sandbox box;
    box.write_table("this is no table\n");
    for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
             {"--x"}, {"fw.bin", "/D", "--output=xml"}, {"--output=JSON"}, {"--keys=tty"}, {"--help", "--x"}}) {
        SCOPED_TRACE(words.back());
        const RunResult r = box.run_as_is(words);
        EXPECT_EQ(r.status, 1) << describe(r);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
        EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("scsimgr.conf"), std::string::npos) << r.err;
    }
    // Without an option the same table is read and refused.
    const RunResult read = box.run_as_is({});
    EXPECT_EQ(read.status, 1);
    EXPECT_NE(read.err.find("scsimgr.conf"), std::string::npos) << read.err;
}

// Through a pipe: one line per event, no cursor control, colours or bells.
TEST(LinuxTool, PlainOutputThroughAPipe) {
    Sandbox box;
    box.write_table(orv7_table());
    make_image(box, "fw.bin");
    struct Case {
        std::string locale;
        std::string circle;
    };
    for (const Case& c : {Case{"C", ascii_circle}, Case{"C.UTF-8", utf8_circle}}) {
        SCOPED_TRACE(c.locale);
        std::filesystem::remove_all(box.dir() / "bus");
        const RunResult r = box.run_as_is({"fw.bin", "/D", "/ID=4"}, {}, c.locale);
        ASSERT_EQ(r.status, 0) << describe(r);
        EXPECT_FALSE(has_control_bytes(r.out)) << r.out;
        EXPECT_EQ(r.err, "");
        const std::vector<std::string> lines = lines_of(r.out);
        ASSERT_GE(lines.size(), 4u) << r.out;
        EXPECT_EQ(lines.front(), "Down load  program for DOS/V Ver 1.06: download fw.bin, target 0:4 (emulated)");
        EXPECT_EQ(lines[1], "0% 0 of 491584 bytes");
        EXPECT_TRUE(lines[lines.size() - 2].starts_with("100% 491584 of 491584 bytes")) << r.out;
        EXPECT_EQ(lines.back(), c.circle + " Normal end.");
        EXPECT_EQ(orv7_memory(box, firmware_size), file_bytes(box, "fw.bin", 64, firmware_size));
    }
}

// A slower device: progress between 0% and 100%, at most one line a second,
// each with its rate.
TEST(LinuxTool, PlainProgressAtMostOnceASecond) {
    Sandbox box;
    box.write_table(orv7_table("delay 0:4 1ms\n"));
    make_image(box, "fw.bin");
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = box.run_as_is({"fw.bin", "/D", "/ID=4", "/STEP=01"});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(r.status, 0) << describe(r);
    std::vector<std::string> between;
    for (const std::string& line : lines_of(r.out))
        if (line.find(" of 491584 bytes") != std::string::npos && !line.starts_with("0% ") &&
            !line.starts_with("100% "))
            between.push_back(line);
    if (seconds < 1.5) GTEST_SKIP() << "the run took " << seconds << " s, too quick for a progress line";
    ASSERT_FALSE(between.empty()) << r.out;
    EXPECT_LE(double(between.size()), seconds + 1) << r.out;
    int last = 0;
    for (const std::string& line : between) {
        const int percent = std::stoi(line);
        EXPECT_GT(percent, last) << line;
        EXPECT_LT(percent, 100) << line;
        last = percent;
        EXPECT_TRUE(line.ends_with(" MB/s")) << line;
    }
}

// A SCSI failure: the end line, then the sense data the device gave.
TEST(LinuxTool, PlainSenseLineAfterASCSIFailure) {
    Sandbox box;
    box.write_table(orv7_table(fault_line("fault 0:4 0x3b *", invalid_field)));
    make_image(box, "fw.bin");
    const RunResult r = box.run_as_is({"fw.bin", "/D", "/ID=4"}, {}, "C.UTF-8");
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_FALSE(has_control_bytes(r.out)) << r.out;
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[lines.size() - 2], utf8_cross + " [down_load] SCSI command error.");
    expect_check(lines.back(), invalid_field);
}

// The usage screen in plain mode: its texts as lines; the status tells a
// usage asked for from words that chose no job.
TEST(LinuxTool, PlainUsageAndItsStatus) {
    Sandbox box;
    box.write_table("");
    const UsageWords cases[] = {
        {{}, 0}, {{"/?"}, 0}, {{"--output=plain"}, 0}, {{"fw.bin", "--", "-D", "/ID=4"}, 1}, {{"fw.bin", "/ID=4"}, 1},
    };
    for (const UsageWords& c : cases) {
        SCOPED_TRACE(c.words.empty() ? std::string("no words") : c.words.back());
        const RunResult r = box.run_as_is(c.words);
        EXPECT_EQ(r.status, c.status) << describe(r);
        const std::vector<std::string> lines = lines_of(r.out);
        ASSERT_EQ(lines.size(), 5u) << r.out;
        EXPECT_EQ(lines[0], "[ ORV7 Down Load  for DOS/V  Ver 1.02 ]");
        EXPECT_EQ(lines[2], "Sample : KRTxx ORV7xxxx.Bxx /D  /ID=4");
        EXPECT_EQ(lines[4], "Help   : orv7dl --help  ( all jobs, switches and options )");
        EXPECT_EQ(r.err.empty(), c.status == 0) << r.err;
    }
    // The options count for nothing: the screen, still the usage, status 0.
    const RunResult screen = box.run_as_is({"--output=screen"});
    EXPECT_EQ(screen.status, 0);
    EXPECT_EQ(ScreenGrid(screen.out).text_at(15, 4, 37), "Sample : KRTxx ORV7xxxx.Bxx /D  /ID=4");
    // Into a pipe the screen's bytes end as they always did: no hand-back.
    EXPECT_TRUE(screen.out.ends_with("\x1b[m")) << screen.out;
}

// A production script: standard input is not the program's, so a
// `while read` loop goes through its whole list.
TEST(LinuxTool, WhileReadLoopFlashesThreeDevices) {
    Sandbox box;
    box.write_table("adapter 0 emulated bus\ntarget 0:3 orv7\ntarget 0:4 orv7\ntarget 0:5 orv7\n");
    const char* const images[] = {"a.bin", "b.bin", "c.bin"};
    for (int i = 0; i < 3; ++i) make_image(box, images[i], "--seed " + std::to_string(i + 1));
    box.write("list.txt", "a.bin 3\nb.bin 4\nc.bin 5\n");
    const RunResult r = box.run_script(
        "while read f id; do \"$ORV7DL\" \"$f\" /D /ID=$id > \"$f.log\" && echo \"flashed $f\"; done < list.txt");
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "flashed a.bin\nflashed b.bin\nflashed c.bin\n") << describe(r);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(images[i]);
        const std::string memory = "bus/orv7-" + std::to_string(i + 3) + ".mem";
        EXPECT_EQ(file_bytes(box, memory, 0, firmware_size), file_bytes(box, images[i], 64, firmware_size));
        EXPECT_EQ(lines_of(box.read(std::string(images[i]) + ".log")).back(), ascii_circle + " Normal end.");
    }
}

// An Esc byte in standard input stops a run only with --keys=stdin.
TEST(LinuxTool, KeysFromStandardInputOnlyWhenAsked) {
    Sandbox box;
    box.write_table(orv7_table());
    make_image(box, "fw.bin");
    const RunResult stopped = box.run_as_is({"fw.bin", "/D", "/ID=4", "--keys=stdin"}, "\x1b");
    EXPECT_EQ(stopped.status, 2) << describe(stopped);
    EXPECT_FALSE(committed(box));
    EXPECT_FALSE(box.exists("bus/orv7-4.mem"));
    EXPECT_EQ(stopped.out.find("Normal end."), std::string::npos);

    std::filesystem::remove_all(box.dir() / "bus");
    const RunResult ran = box.run_as_is({"fw.bin", "/D", "/ID=4"}, "\x1b");
    EXPECT_EQ(ran.status, 0) << describe(ran);
    EXPECT_TRUE(committed(box));
}

// A word that begins with "/" and holds another "/" after its third
// character is a file: a download from it, an upload into one.
TEST(LinuxTool, AbsolutePathsNameFiles) {
    Sandbox box;
    box.write_table(orv7_table());
    std::filesystem::create_directory(box.dir() / "fw");
    make_image(box, "fw/ORV7.B06");
    const std::string input = (box.dir() / "fw/ORV7.B06").string();
    const RunResult down = box.run_as_is({input, "/D", "/ID=4"});
    ASSERT_EQ(down.status, 0) << describe(down);
    EXPECT_NE(down.out.find("download " + input + ","), std::string::npos) << down.out;
    EXPECT_EQ(orv7_memory(box, firmware_size), file_bytes(box, "fw/ORV7.B06", 64, firmware_size));

    // Names keep their case; both outputs land where named.
    const std::string srec = (box.dir() / "out/up.s28").string();
    const std::string bin = (box.dir() / "out/up.bin").string();
    std::filesystem::create_directory(box.dir() / "out");
    const RunResult up = box.run({srec, bin, "/U", "/NA", "/FB", "/ID=4"});
    ASSERT_EQ(up.status, 0) << describe(up);
    EXPECT_TRUE(box.exists("out/up.s28"));
    EXPECT_TRUE(box.exists("out/up.bin"));
}

// Decided changes: /ID without "=" is refused (it meant target 0), and so is
// /KR with an area outside 1-4 (it meant area 1); nothing reaches a device
// but the failure report's sense request.
TEST(LinuxTool, MistypedTargetAndAreaAreRefused) {
    Sandbox box;
    box.write_table(orv7_table("target 0:5 mo 128\n"));
    make_image(box, "fw.bin");
    struct Case {
        std::vector<std::string> words;
        std::string line;
    };
    const Case cases[] = {
        {{"fw.bin", "/D", "/ID4"}, ascii_cross + " [option] SCSI ID is abnormal."},
        {{"out.bin", "/KR5", "/NA", "/ID=5"}, ascii_cross + " [option] Option switch is abnormal."},
        {{"out.bin", "/KR0", "/NA", "/ID=5"}, ascii_cross + " [option] Option switch is abnormal."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[1]);
        std::filesystem::remove_all(box.dir() / "bus");
        const RunResult r = box.run_as_is(c.words);
        EXPECT_EQ(r.status, 1) << describe(r);
        const std::vector<std::string> lines = lines_of(r.out);
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(std::find(lines.begin(), lines.end(), c.line) != lines.end()) << r.out;
        for (const LoggedCommand& command : read_command_log(box)) EXPECT_EQ(command.opcode(), 0x03) << command.cdb;
        EXPECT_FALSE(box.exists("out.bin"));
    }
}

// In screen mode on a terminal the program hands it back clean: normal
// colour, the cursor shown, on a fresh line below the screen.
TEST(LinuxTool, TerminalHandedBackCleanOnEveryWayOut) {
    Sandbox box;
    box.write_table(orv7_table("delay 0:4 5ms\n"));
    make_image(box, "fw.bin", "--rom 0x10000");
    struct Case {
        const char* name;
        std::vector<std::string> words;
        std::vector<Sandbox::Key> keys;
        int status;
    };
    const Case cases[] = {
        {"normal end", {"fw.bin", "/D", "/ID=4", "/S512K"}, {}, 0},
        {"Esc", {"fw.bin", "/D", "/ID=4", "/S512K"}, {{200ms, "\x1b"}}, 2},
        {"failure", {"missing.bin", "/D", "/ID=4"}, {}, 1},
        {"usage", {}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = box.run_in_pty(c.words, c.keys);
        const ScreenGrid grid(r.out);
        EXPECT_EQ(r.status, c.status) << grid.dump();
        EXPECT_TRUE(r.terminal_restored);
        EXPECT_EQ(grid.colour(), Colour::normal);
        EXPECT_TRUE(grid.cursor_visible());
        EXPECT_TRUE(grid.cursor_below_screen()) << grid.dump();
        EXPECT_EQ(grid.unknown_sequences(), 0);
    }
    // A normal end's screen stays whole above the hand-back.
    const RunResult r = box.run_in_pty({"fw.bin", "/D", "/ID=4", "/S512K"}, {});
    EXPECT_EQ(ScreenGrid(r.out).text_at(20, 20, 17), cp932_circle + " Normal end. ");
}

// A terminal smaller than the screen gets plain output and a line saying
// why; --output=screen draws the screen anyway.
TEST(LinuxTool, SmallTerminalGetsPlainOutput) {
    Sandbox box;
    box.write_table(orv7_table());
    make_image(box, "fw.bin");
    const RunResult plain = box.run_in_pty({"fw.bin", "/D", "/ID=4"}, {}, "C", 60s, {60, 20});
    EXPECT_EQ(plain.status, 0) << plain.out;
    EXPECT_FALSE(has_control_bytes(plain.out)) << plain.out;
    const std::vector<std::string> lines = lines_of(plain.out);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("60x20") != std::string::npos; }),
              1)
        << plain.out;
    EXPECT_EQ(lines.back(), ascii_circle + " Normal end.") << plain.out;

    const RunResult screen = box.run_in_pty({"fw.bin", "/D", "/ID=4", "--output=screen"}, {}, "C", 60s, {60, 20});
    EXPECT_EQ(screen.status, 0);
    EXPECT_NE(screen.out.find("\x1b[20;20H"), std::string::npos);
    EXPECT_EQ(screen.out.find("60x20"), std::string::npos);
}

// TERM=dumb (an editor's shell, a CI log) or no TERM: plain output on a
// terminal of any size, no note; --output=screen still draws the screen.
TEST(LinuxTool, DumbOrNoTermGetsPlainOutput) {
    Sandbox box;
    box.write_table(orv7_table());
    make_image(box, "fw.bin", "--rom 0x10000");
    for (const char* term : {"dumb", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(term ? term : "no TERM");
        const TerminalSize size{80, 25, term};
        const RunResult plain = box.run_in_pty({"fw.bin", "/D", "/ID=4", "/S512K"}, {}, "C", 60s, size);
        EXPECT_EQ(plain.status, 0) << plain.out;
        EXPECT_FALSE(has_control_bytes(plain.out)) << plain.out;
        const std::vector<std::string> lines = lines_of(plain.out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), ascii_circle + " Normal end.") << plain.out;
        EXPECT_EQ(plain.out.find("--output=screen"), std::string::npos) << plain.out;

        const RunResult screen =
            box.run_in_pty({"fw.bin", "/D", "/ID=4", "/S512K", "--output=screen"}, {}, "C", 60s, size);
        EXPECT_EQ(screen.status, 0);
        EXPECT_EQ(ScreenGrid(screen.out).text_at(20, 20, 17), cp932_circle + " Normal end. ");
    }
}

}  // namespace
}  // namespace orv7::test
