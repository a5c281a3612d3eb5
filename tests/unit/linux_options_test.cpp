// The Linux options: which words they are, what they ask for, which are
// refused, and the output mode a run gets.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "driver/linux_options.h"
#include "driver/options.h"
#include "platform/files.h"
#include "platform/screen.h"

namespace orv7 {
namespace {

using driver::LinuxOptions;
using platform::OutputMode;

TEST(LinuxOptions, WhatTheWordsAskFor) {
    // refused: a piece of the refusal; empty: none.
    struct Case {
        std::vector<std::string> words;
        bool help, version;
        std::optional<OutputMode> output;
        bool keys;
        std::string refused;
    };
    const Case cases[] = {
        {{"fw.bin", "/D", "/ID=4"}, false, false, std::nullopt, false, ""},
        {{"--help"}, true, false, std::nullopt, false, ""},
        {{"-h"}, true, false, std::nullopt, false, ""},
        {{"fw.bin", "--version", "/D"}, false, true, std::nullopt, false, ""},
        {{"--output=plain"}, false, false, OutputMode::plain, false, ""},
        {{"--output=plain", "x", "--output=screen"}, false, false, OutputMode::screen, false, ""},
        {{"--keys=stdin", "/D"}, false, false, std::nullopt, true, ""},
        // A word with a leading "-" is an option (an unknown one refused, never
        // a file name); "-" alone is a name.
        {{"-"}, false, false, std::nullopt, false, ""},
        {{"fw.bin", "-n", "/D"}, false, false, std::nullopt, false, "-n: unknown option"},
        {{"-D"}, false, false, std::nullopt, false, "-D: unknown option"},
        {{"-v"}, false, false, std::nullopt, false, "-v: unknown option"},
        {{"-V"}, false, false, std::nullopt, false, "-V: unknown option"},
        {{"-help"}, false, false, std::nullopt, false, "-help: unknown option"},
        {{"-hh"}, false, false, std::nullopt, false, "-hh: unknown option"},
        {{"--", "-n", "-D"}, false, false, std::nullopt, false, ""},
        {{"--x"}, false, false, std::nullopt, false, "unknown option --x"},
        {{"--output=xml"}, false, false, std::nullopt, false, "--output=xml"},
        {{"--output=json"}, false, false, OutputMode::json, false, ""},
        {{"--output=JSON"}, false, false, std::nullopt, false, "--output=JSON"},
        {{"--output="}, false, false, std::nullopt, false, "--output="},
        {{"--output"}, false, false, std::nullopt, false, "--output needs a value"},
        // A value as the next word, for every option that takes one.
        {{"--output", "plain", "fw.bin"}, false, false, OutputMode::plain, false, ""},
        {{"--output", "xml"}, false, false, std::nullopt, false, "--output xml"},
        {{"--keys", "stdin"}, false, false, std::nullopt, true, ""},
        {{"--keys"}, false, false, std::nullopt, false, "--keys needs a value"},
        {{"--table"}, false, false, std::nullopt, false, "--table needs a value"},
        {{"--table="}, false, false, std::nullopt, false, "--table= names no file"},
        {{"--record"}, false, false, std::nullopt, false, "--record needs a value"},
        {{"--record="}, false, false, std::nullopt, false, "--record= names no file"},
        {{"--record", "rec.json", "--output=plain"}, false, false, OutputMode::plain, false, ""},
        // "--" ends the options: what follows is no option, refused or not.
        {{"--", "--x", "--help"}, false, false, std::nullopt, false, ""},
        {{"--output=json", "--", "--output=plain"}, false, false, OutputMode::json, false, ""},
        {{"--keys=tty"}, false, false, std::nullopt, false, "--keys=tty"},
        {{"--HELP"}, false, false, std::nullopt, false, "--HELP"},
        {{"--"}, false, false, std::nullopt, false, ""},
        {{"--help", "--x"}, true, false, std::nullopt, false, "--x"},
        {{"--x\x1b[2J"}, false, false, std::nullopt, false, "--x?[2J"},   // a control byte is shown as "?"
    };
    for (const Case& c : cases) {
        std::string all;
        for (const std::string& w : c.words) all += w + " ";
        SCOPED_TRACE(all);
        const LinuxOptions o = driver::read_linux_options(c.words);
        EXPECT_EQ(o.help, c.help);
        EXPECT_EQ(o.version, c.version);
        EXPECT_EQ(o.output, c.output);
        EXPECT_EQ(o.keys_from_stdin, c.keys);
        if (c.refused.empty()) {
            EXPECT_EQ(o.refusal, "");
        } else {
            EXPECT_NE(o.refusal.find(c.refused), std::string::npos) << o.refusal;
            // One line, pointing to --help.
            EXPECT_TRUE(o.refusal.starts_with("orv7dl: ")) << o.refusal;
            EXPECT_NE(o.refusal.find("--help"), std::string::npos) << o.refusal;
            EXPECT_EQ(o.refusal.find('\n'), std::string::npos);
        }
    }
}

// --verify stands anywhere, takes no value, and is never a file name.
// A refusal quotes the words as a refused switch is quoted: a C1 control
// written as UTF-8 (CSI is U+009B) cannot reach the terminal either, while
// the bytes of other UTF-8 and CP932 characters stand as given.
TEST(LinuxOptions, RefusalsShowNoControlCharacters) {
    struct Case {
        std::vector<std::string> words;
        std::string refusal;
    };
    const Case cases[] = {
        {{"--x\xC2\x9B" "2J"}, "orv7dl: unknown option --x?2J (see orv7dl --help)"},
        {{"--x\x1B\xC2\x85y"}, "orv7dl: unknown option --x??y (see orv7dl --help)"},
        {{"--output=\xC2\x90q"}, "orv7dl: unknown output '?q' in --output=?q: screen, plain or json (see orv7dl --help)"},
        {{"--keys", "\xC2\x9B" "1m"}, "orv7dl: unknown key source in --keys ?1m: stdin (see orv7dl --help)"},
        // Not C1: U+00A0 and U+00E9 in UTF-8, katakana A in CP932.
        {{"--x\xC2\xA0\xC3\xA9"}, "orv7dl: unknown option --x\xC2\xA0\xC3\xA9 (see orv7dl --help)"},
        {{"--x\x83\x41"}, "orv7dl: unknown option --x\x83\x41 (see orv7dl --help)"},
        // A one-dash word says how to name such a file.
        {{"-n"}, "orv7dl: -n: unknown option (see orv7dl --help); a file whose name begins with \"-\" is written ./-n"},
        {{"-\x1B[2J"}, "orv7dl: -?[2J: unknown option (see orv7dl --help); a file whose name begins with \"-\" is written "
                       "./-?[2J"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[0]);
        EXPECT_EQ(driver::read_linux_options(c.words).refusal, c.refusal);
    }
}

TEST(LinuxOptions, Verify) {
    struct Case {
        std::vector<std::string> words;
        bool verify;
        std::string refused;
    };
    const Case cases[] = {
        {{"fw.bin", "/D", "/ID=4"}, false, ""},
        {{"--verify", "fw.bin", "/D"}, true, ""},
        {{"fw.bin", "/KW", "--output=plain", "--verify"}, true, ""},
        {{"--verify=yes"}, false, "unknown option --verify=yes"},
        {{"--VERIFY"}, false, "unknown option --VERIFY"},
        {{"--verif"}, false, "unknown option --verif"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[0]);
        const LinuxOptions o = driver::read_linux_options(c.words);
        EXPECT_EQ(o.verify, c.verify);
        if (c.refused.empty()) EXPECT_EQ(o.refusal, "");
        else EXPECT_NE(o.refusal.find(c.refused), std::string::npos) << o.refusal;
    }
    EXPECT_EQ(driver::without_linux_options({"--verify", "fw.bin", "/D", "--verify"}),
              (std::vector<std::string>{"fw.bin", "/D"}));
}

TEST(LinuxOptions, ListIsAnOption) {
    EXPECT_TRUE(driver::read_linux_options({"--list", "--output=json"}).list);
    EXPECT_FALSE(driver::read_linux_options({"/D", "--output=json"}).list);
    EXPECT_EQ(driver::read_linux_options({"--list"}).refusal, "");
    EXPECT_TRUE(driver::without_linux_options({"--list", "/ID=4"}) == std::vector<std::string>{"/ID=4"});
}

// Options are never file names: the words that stay keep their order, so
// the first and second words are the same as without the options.
TEST(LinuxOptions, TheOtherWordsKeepTheirOrder) {
    EXPECT_EQ(driver::without_linux_options({"--output=plain", "up.S28", "-h", "up.BIN", "/U", "--keys=stdin", "/FB"}),
              (std::vector<std::string>{"up.S28", "up.BIN", "/U", "/FB"}));
    EXPECT_EQ(driver::without_linux_options({"-", "file"}), (std::vector<std::string>{"-", "file"}));
    EXPECT_EQ(driver::without_linux_options({"--", "-D", "file"}), (std::vector<std::string>{"-D", "file"}));
    // A value given as the next word is the option's, not a file name.
    EXPECT_EQ(driver::without_linux_options({"--output", "plain", "up.S28", "--table", "t.conf", "/U"}),
              (std::vector<std::string>{"up.S28", "/U"}));
    // After "--" every word stays, and the "--" itself goes.
    EXPECT_EQ(driver::without_linux_options({"/D", "--verify", "--", "--fw.bin", "--", "-h"}),
              (std::vector<std::string>{"/D", "--fw.bin", "--", "-h"}));
}

TEST(LinuxOptions, TableFile) {
    EXPECT_EQ(driver::read_linux_options({"fw.bin", "/D"}).table, std::nullopt);
    EXPECT_EQ(driver::read_linux_options({"--table=/srv/t.conf"}).table, std::optional<std::string>("/srv/t.conf"));
    EXPECT_EQ(driver::read_linux_options({"--table", "a b.conf", "--table=c.conf"}).table,
              std::optional<std::string>("c.conf"));
}

// The record file's name is taken as given, the next word too, and is no file name of the job.
TEST(LinuxOptions, RecordFile) {
    EXPECT_EQ(driver::read_linux_options({"fw.bin", "/D"}).record, std::nullopt);
    EXPECT_EQ(driver::read_linux_options({"--record=/var/lib/line/runs.jsonl"}).record,
              std::optional<std::string>("/var/lib/line/runs.jsonl"));
    EXPECT_EQ(driver::read_linux_options({"--record", "r 1.json", "fw.bin"}).record, std::optional<std::string>("r 1.json"));
    EXPECT_EQ(driver::without_linux_options({"fw.bin", "--record", "r.json", "/D"}),
              (std::vector<std::string>{"fw.bin", "/D"}));
}

// Every line of --help fits an 80-column terminal, and it names what a user
// looks for there.
TEST(LinuxOptions, HelpFitsEightyColumns) {
    const std::string help = driver::help_text();
    std::size_t from = 0;
    while (from < help.size()) {
        const std::size_t end = help.find('\n', from);
        const std::string line = help.substr(from, end - from);
        EXPECT_LE(line.size(), 80u) << line;
        if (end == std::string::npos) break;
        from = end + 1;
    }
    for (const char* named : {"--table=FILE", "--output plain", "--help", "/ID=n", "/Ssize"})
        EXPECT_NE(help.find(named), std::string::npos) << named;
}

TEST(LinuxOptions, OutputModeByTerminalAndSize) {
    struct Case {
        std::optional<OutputMode> asked;
        bool terminal;
        int columns, rows;
        const char* term;
        OutputMode mode;
        bool note;
    };
    const Case cases[] = {
        {std::nullopt, true, 80, 25, "xterm", OutputMode::screen, false},
        {std::nullopt, true, 200, 60, "linux", OutputMode::screen, false},
        {std::nullopt, true, 0, 0, "xterm", OutputMode::screen, false},   // a size it does not know
        {std::nullopt, false, 0, 0, "xterm", OutputMode::plain, false},
        {std::nullopt, true, 60, 20, "xterm", OutputMode::plain, true},
        {std::nullopt, true, 79, 50, "xterm", OutputMode::plain, true},
        {std::nullopt, true, 132, 24, "xterm", OutputMode::plain, true},
        // An editor's shell, a CI log: plain, as other tools are, and no note.
        {std::nullopt, true, 80, 25, "dumb", OutputMode::plain, false},
        {std::nullopt, true, 80, 25, nullptr, OutputMode::plain, false},
        {std::nullopt, true, 80, 25, "", OutputMode::plain, false},
        {std::nullopt, true, 60, 20, "dumb", OutputMode::plain, false},
        {OutputMode::screen, true, 80, 25, "dumb", OutputMode::screen, false},
        {OutputMode::screen, true, 80, 25, nullptr, OutputMode::screen, false},
        {OutputMode::screen, true, 60, 20, "xterm", OutputMode::screen, false},
        {OutputMode::screen, false, 0, 0, "xterm", OutputMode::screen, false},
        {OutputMode::plain, true, 80, 25, "xterm", OutputMode::plain, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.columns) + "x" + std::to_string(c.rows) + (c.terminal ? " terminal" : "") +
                     " TERM=" + (c.term ? c.term : "(unset)"));
        const driver::ModeChoice choice = driver::choose_output_mode(c.asked, c.terminal, c.columns, c.rows, c.term);
        EXPECT_EQ(choice.mode, c.mode);
        EXPECT_EQ(!choice.note.empty(), c.note) << choice.note;
        if (c.note) {
            const std::string size = std::to_string(c.columns) + "x" + std::to_string(c.rows);
            EXPECT_NE(choice.note.find(size), std::string::npos) << choice.note;
            EXPECT_NE(choice.note.find("--output=screen"), std::string::npos) << choice.note;
            EXPECT_EQ(choice.note.find('\n'), std::string::npos);
        }
    }
}

// A word that begins with "/" is a switch unless it holds another "/"
// after its third character: then it names a file.
TEST(LinuxOptions, SwitchWordsAndAbsolutePaths) {
    struct Case {
        const char* word;
        bool is_switch;
    };
    const Case cases[] = {
        {"/D", true},          {"/ID=4", true},          {"/D/ID=4", true},
        {"/", true},           {"//", true},             {"/a/b", true},
        {"/srv/fw/fw.bin", false}, {"/tmp/x", false},    {"/abc/", false},
        {"//x/", false},       {"fw.bin", false},        {"-D", false},
        {"", false},           {"./x/y", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(platform::is_switch_word(c.word), c.is_switch);
        EXPECT_EQ(driver::is_switch(c.word), c.is_switch);
        EXPECT_EQ(platform::usable_name(c.word), !c.is_switch && *c.word != '\0');
    }
}

}  // namespace
}  // namespace orv7
