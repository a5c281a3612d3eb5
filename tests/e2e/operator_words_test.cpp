// The words an operator types: a target id or size that is not exactly one
// the program knows sends nothing to any device; every refused switch says
// on standard error which word and what would be taken; option values as
// the next word, "--", and --table=FILE.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "emulated_bus.h"
#include "support/bus_log.h"
#include "support/run.h"
#include "support/screen_grid.h"
#include "sense_checks.h"

namespace orv7::test {
namespace {

// Targets 0, 1 and 4 answer: /ID=10 once downloaded into 1, and the failure
// report once asked 0 for its sense data.
std::string table(const std::string& log = "bus/commands.log") {
    return emulated_table({"0:0 orv7", "0:1 orv7", "0:4 orv7"}, "", log);
}

std::string describe(const RunResult& r) {
    return "status " + std::to_string(r.status) + (r.timed_out ? " (timed out)" : "") + "\nstdout:\n" + r.out +
           "\nstderr: " + r.err;
}

const std::string id_message = "[option] SCSI ID is abnormal.";
const std::string data_message = "[option] Abnormal data input.";
const std::string switch_message = "[option] Option switch is abnormal.";
const std::string hex_message = "[to_hex] ASC -> HEX exchange is abnormal.";
const std::string manager_message = "[main] ASPI manager not found.";

const std::string sizes =
    "a size in bits is one of 128 256 512 1K 2K 4K 8K 16K 32K 64K 128K 256K 512K 1M 2M 4M 8M 16M 32M 64M "
    "128M 256M 512M 1G 2G 4G 8G 16G";

struct Refusal {
    std::vector<std::string> words;
    std::string end;      // the end line's tag and text
    std::string reason;   // the whole of standard error
};

// A target the operator did not name, or a size not meant: no command at
// all, on screen or in plain output.
TEST(OperatorWords, AMistypedIdOrSizeSendsNothing) {
    const Refusal cases[] = {
        {{"fw.bin", "/D", "/ID=10"}, id_message, "orv7dl: /ID=10: a target id is one digit, 0 to 7\n"},
        {{"fw.bin", "/D", "/ID=45"}, id_message, "orv7dl: /ID=45: a target id is one digit, 0 to 7\n"},
        {{"fw.bin", "/D", "/ID=4x"}, id_message, "orv7dl: /ID=4x: a target id is one digit, 0 to 7\n"},
        {{"fw.bin", "/D", "/ID=9"}, id_message, "orv7dl: /ID=9: a target id is one digit, 0 to 7\n"},
        {{"fw.bin", "/D", "/ID=4", "/S5M"}, data_message, "orv7dl: /S5M: " + sizes + "\n"},
        {{"fw.bin", "/KW", "/ID=4", "/S512KB"}, data_message, "orv7dl: /S512KB: " + sizes + "\n"},
    };
    Sandbox box;
    box.write_table(table());
    make_image(box, "fw.bin");
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.words.back());
        for (const bool screen : {false, true}) {
            SCOPED_TRACE(screen ? "screen" : "plain");
            std::filesystem::remove_all(box.dir() / "bus");
            const RunResult r = screen ? box.run(c.words) : box.run_as_is(c.words);
            EXPECT_EQ(r.status, 1) << describe(r);
            EXPECT_EQ(r.err, c.reason) << describe(r);
            EXPECT_NE(r.out.find(c.end), std::string::npos) << describe(r);
            EXPECT_TRUE(read_command_log(box).empty()) << box.read("bus/commands.log");
            if (screen && c.end == id_message) {
                // The failure report's panel, from the buffer as it stands:
                // the cleared head, as a device that said nothing.
                const ScreenGrid grid(r.out);
                EXPECT_NE(grid.row_text(20).find("DUMP data"), std::string::npos) << grid.dump();
                const std::string zeros = "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
                for (int row : {22, 23}) EXPECT_EQ(grid.text_at(10, row, zeros.size()), zeros) << grid.dump();
            }
        }
    }
}

// A code 23 from a device still asks it for its sense data: only the
// parser's code 23 names no target.
TEST(OperatorWords, AnIdTheParserTookStillGetsTheFailureReport) {
    Sandbox box;
    box.write_table(table() + fault_line("fault 0:4 0x3b *", invalid_field));
    make_image(box, "fw.bin");
    const RunResult r = box.run_as_is({"fw.bin", "/D", "/ID=4"});
    EXPECT_EQ(r.status, 1) << describe(r);
    const std::vector<LoggedCommand> log = read_command_log(box);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().opcode(), 0x03) << "the last command is the report's REQUEST SENSE";
    EXPECT_EQ(log.back().target, "0:4");
}

// Each refused switch: its end line, and one line that names the word as
// typed and what would be taken.
TEST(OperatorWords, EveryRefusedSwitchSaysWhichWordAndWhatIsTaken) {
    const std::string step = "a step is two hex digits, one of 01 02 04 08 10 20 40";
    const Refusal cases[] = {
        // Code 6.
        {{"/Q"}, switch_message, "orv7dl: /Q: no such switch (orv7dl --help lists them)\n"},
        {{"/q"}, switch_message, "orv7dl: /q: no such switch (orv7dl --help lists them)\n"},
        {{"/"}, switch_message, "orv7dl: /: no such switch (orv7dl --help lists them)\n"},
        {{"/D/ID=4"}, switch_message, "orv7dl: /D/ID=4: two switches run together: give each its own word\n"},
        {{"/KR5"}, switch_message, "orv7dl: /KR5: a disk area is one digit, 1 to 4 (/KR1 ... /KR4)\n"},
        // Code 5.
        {{"/STEP=03"}, data_message, "orv7dl: /STEP=03: " + step + "\n"},
        {{"/STEP"}, data_message, "orv7dl: /STEP: " + step + " (/STEP=hh)\n"},
        {{"/S3m"}, data_message, "orv7dl: /S3m: " + sizes + "\n"},
        {{"/NABCDE"}, data_message, "orv7dl: /NABCDE: a revision is 1 to 4 letters, A to Z\n"},
        {{"/NA1"}, data_message, "orv7dl: /NA1: a revision is 1 to 4 letters, A to Z\n"},
        {{"/M12X4"}, data_message,
         "orv7dl: /M12X4: a model is four digits 0 to 9, then up to three letters A to Z (/M1234ABC)\n"},
        // Code 16: a digit that is none, or missing.
        {{"/STEP=1"}, hex_message, "orv7dl: /STEP=1: " + step + "\n"},
        {{"/ID="}, hex_message, "orv7dl: /ID=: a target id is one digit, 0 to 7\n"},
        {{"/ID=G"}, hex_message, "orv7dl: /ID=G: a target id is one digit, 0 to 7\n"},
        {{"/CODE=G0"}, hex_message, "orv7dl: /CODE=G0: a buffer id is two hex digits (/CODE=20)\n"},
        {{"/MODE="}, hex_message, "orv7dl: /MODE=: a buffer mode is two hex digits (/MODE=05)\n"},
        {{"/OEM=Z1"}, hex_message, "orv7dl: /OEM=Z1: an OEM code is two hex digits (/OEM=00)\n"},
        {{"/ODC=1"}, hex_message, "orv7dl: /ODC=1: an ODC address is two hex digits, in 4 KiB (/ODC=60)\n"},
        {{"/BA1"}, hex_message, "orv7dl: /BA1: an address shift is two hex digits, in 64 KiB (/BA12, /BS12)\n"},
        {{"/ZXY"}, hex_message, "orv7dl: /ZXY: a fill pattern is two hex digits (/Z05), or none (/Z)\n"},
        // Code 23.
        {{"/ID=8"}, id_message, "orv7dl: /ID=8: a target id is one digit, 0 to 7\n"},
        {{"/ID4"}, id_message, "orv7dl: /ID4: a target is named /ID=n, n one digit 0 to 7\n"},
        // The first refused word is the one named; a control byte is shown as "?".
        {{"/ID=4", "/E\x1b[2J", "/Q"}, switch_message, "orv7dl: /E?[2J: no such switch (orv7dl --help lists them)\n"},
        // A long word is named by its start.
        {{"/E" + std::string(500, 'k')}, switch_message,
         "orv7dl: /E" + std::string(38, 'k') + "...: no such switch (orv7dl --help lists them)\n"},
    };
    Sandbox box;
    box.write_table(table());
    make_image(box, "fw.bin");
    for (const Refusal& c : cases) {
        std::vector<std::string> words = {"fw.bin", "/D"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        SCOPED_TRACE(c.words.front().substr(0, 20));
        std::filesystem::remove_all(box.dir() / "bus");
        const RunResult r = box.run_as_is(words);
        EXPECT_EQ(r.status, 1) << describe(r);
        EXPECT_EQ(r.err, c.reason) << describe(r);
        EXPECT_NE(r.out.find(c.end), std::string::npos) << describe(r);
        EXPECT_TRUE(read_command_log(box).empty());
    }
}

// --output plain is --output=plain: the value is no file name.
TEST(OperatorWords, AnOptionsValueAsTheNextWord) {
    Sandbox box;
    box.write_table(table());
    make_image(box, "fw.bin");
    // On a terminal the screen would be the default: plain output proves the
    // value was taken.
    const RunResult plain = box.run_in_pty({"--output", "plain", "fw.bin", "/D", "/ID=4"}, {});
    EXPECT_EQ(plain.status, 0) << describe(plain);
    EXPECT_NE(plain.out.find("download fw.bin, target 0:4"), std::string::npos) << describe(plain);
    EXPECT_EQ(plain.out.find("\x1b["), std::string::npos) << describe(plain);

    std::filesystem::remove_all(box.dir() / "bus");
    const RunResult json = box.run_as_is({"fw.bin", "--output", "json", "/D", "/ID=4"});
    EXPECT_EQ(json.status, 0) << describe(json);
    const nlohmann::json record = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(record.is_object()) << describe(json);
    EXPECT_EQ(record["status"], 0) << describe(json);

    // A value the option does not know is refused as after "=".
    const RunResult wrong = box.run_as_is({"fw.bin", "/D", "/ID=4", "--output", "xml"});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_EQ(wrong.err, "orv7dl: unknown output 'xml' in --output xml: screen, plain or json (see orv7dl --help)\n");
    // The last word cannot be a value it lacks.
    const RunResult missing = box.run_as_is({"fw.bin", "/D", "/ID=4", "--table"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("--table needs a value"), std::string::npos) << missing.err;
}

// "--" ends the options: a file whose name begins with dashes can be named.
TEST(OperatorWords, DoubleDashEndsTheOptions) {
    Sandbox box;
    box.write_table(table());
    make_image(box, "./--fw.bin");
    const RunResult r = box.run_as_is({"--", "--fw.bin", "/D", "/ID=4", "--x"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_NE(r.out.find("download --fw.bin, target 0:4"), std::string::npos) << describe(r);
    EXPECT_FALSE(read_command_log(box).empty());

    // After "--", --help is a word like any other: no job, no help text.
    const RunResult help = box.run_as_is({"--", "--help"});
    EXPECT_EQ(help.status, 1) << describe(help);
    EXPECT_EQ(help.out.find("Usage:"), std::string::npos) << describe(help);
    EXPECT_NE(help.err.find("no job chosen"), std::string::npos) << describe(help);
}

// A word with a leading "-" is an option: -n (a dry run elsewhere), -v or
// -V is refused before the table is read, and nothing reaches a device; a
// file whose name begins with "-" is reached as ./-x or after "--".
TEST(OperatorWords, ADashWordIsAnOptionNeverAFileName) {
    Sandbox box;
    box.write_table(table());
    make_image(box, "fw.bin");
    make_image(box, "./-n");
    for (const char* word : {"-n", "-v", "-V", "-D"}) {
        SCOPED_TRACE(word);
        for (const bool with_table : {true, false}) {
            if (!with_table) std::filesystem::remove(box.dir() / "scsimgr.conf");
            else box.write_table(table());
            std::filesystem::remove_all(box.dir() / "bus");
            const RunResult r = box.run_as_is({"fw.bin", word, "/D", "/ID=4"});
            EXPECT_EQ(r.status, 1) << describe(r);
            EXPECT_EQ(r.err, std::string("orv7dl: ") + word +
                                 ": unknown option (see orv7dl --help); a file whose name begins with \"-\" is "
                                 "written ./" + word + "\n")
                << describe(r);
            EXPECT_EQ(r.out, "") << describe(r);
            EXPECT_FALSE(std::filesystem::exists(box.dir() / "bus")) << "nothing was sent, no lock was taken";
        }
    }
    box.write_table(table());
    const RunResult named = box.run_as_is({"./-n", "/D", "/ID=4"});
    EXPECT_EQ(named.status, 0) << describe(named);
    EXPECT_NE(named.out.find("download ./-n, target 0:4"), std::string::npos) << describe(named);
}

// --table=FILE is the table, whatever ./scsimgr.conf says, and is trusted
// on the same terms; a FILE that cannot be used is never replaced by another.
TEST(OperatorWords, TableNamedOnTheCommandLine) {
    Sandbox box;
    // The table in the folder logs elsewhere: the log shows which was used.
    box.write_table(table("default.log"));
    box.write("named.conf", table("named.log"));
    ::chmod((box.dir() / "named.conf").c_str(), 0644);
    make_image(box, "fw.bin");

    for (const std::vector<std::string>& option :
         {std::vector<std::string>{"--table=named.conf"}, std::vector<std::string>{"--table", "named.conf"}}) {
        SCOPED_TRACE(option.size() == 1 ? "=" : "next word");
        std::filesystem::remove(box.dir() / "named.log");
        std::vector<std::string> words = {"fw.bin", "/D", "/ID=4"};
        words.insert(words.end(), option.begin(), option.end());
        const RunResult r = box.run_as_is(words);
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_FALSE(read_command_log(box, "named.log").empty());
        EXPECT_FALSE(box.exists("default.log"));
    }

    struct Case {
        const char* what;
        std::string word;
        std::string reason;
    };
    box.write("open.conf", table("named.log"));
    ::chmod((box.dir() / "open.conf").c_str(), 0666);
    std::filesystem::create_directory(box.dir() / "a folder");
    const Case refused[] = {
        {"missing", "--table=none.conf", "none.conf: cannot be read: No such file or directory\n"},
        {"writable by others", "--table=open.conf", "open.conf: not trusted: writable by others\n"},
        {"a folder", "--table=a folder", "a folder: is a folder, not a table\n"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(box.dir() / "named.log");
        const RunResult r = box.run_as_is({"fw.bin", "/D", "/ID=4", c.word});
        EXPECT_EQ(r.status, 1) << describe(r);
        EXPECT_EQ(r.err, c.reason) << describe(r);
        EXPECT_NE(r.out.find(manager_message), std::string::npos) << describe(r);
        EXPECT_FALSE(box.exists("default.log")) << "the table in the folder took its place";
        EXPECT_FALSE(box.exists("named.log"));
        // The run record carries the same line as its reason.
        const RunResult json = box.run_as_is({"fw.bin", "/D", "/ID=4", c.word, "--output=json"});
        EXPECT_EQ(json.status, 1) << describe(json);
        const nlohmann::json record = nlohmann::json::parse(json.out, nullptr, false);
        ASSERT_TRUE(record.is_object()) << describe(json);
        EXPECT_EQ(record["reason"], c.reason.substr(0, c.reason.size() - 1)) << describe(json);
    }
}

}  // namespace
}  // namespace orv7::test
