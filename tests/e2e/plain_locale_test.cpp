// Plain output in every locale: a UTF-8 locale gets UTF-8 marks, a code page
// 932 locale the code page 932 bytes, and any other locale (C, ISO-8859-1,
// where 0x9B is a control character) ASCII stand-ins, so that a log holds no
// byte of the program's own above ASCII.  Names are shown with what would
// drive the terminal in that locale as "?", and the screen is byte for byte
// the same in every locale.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "emulated_bus.h"
#include "support/bus_log.h"
#include "support/files.h"
#include "support/run.h"

#include <nlohmann/json.hpp>

namespace orv7::test {
namespace {

// A missing input whose name has bytes above ASCII: a Latin-1 e, and the
// code page 932 circle, which must not be taken for the program's.
const std::string odd_name = "caf\xE9\x81\x9B.bin";
// As a locale that is neither UTF-8 nor code page 932 shows it: 0x81 and
// 0x9B would be C1 controls to an 8-bit terminal (0x9B is CSI).
const std::string odd_name_shown = "caf\xE9??.bin";

struct Locale {
    // A constructor, not an aggregate: GCC 12 at -O3 takes the nested
    // braces of the tables below for strings used uninitialised.
    Locale(std::string locale_name, bool in_sandbox = false) : name(std::move(locale_name)), generated(in_sandbox) {}
    std::string name;
    bool generated = false;   // found only in the sandbox's own locale folder
};

// Compiles a locale into the sandbox when the system has the locale sources
// (the `locales` package); false when it cannot.
bool generate_locale(const Sandbox& box, const std::string& source, const std::string& charmap,
                     const std::string& name) {
    const std::filesystem::path dir = box.dir() / "locales";
    std::filesystem::create_directories(dir);
    // localedef warns (and ends with status 1) that Shift JIS is not ASCII
    // compatible: what it made is judged by the folder being there.
    const std::string command = "localedef -c -i " + source + " -f " + charmap + " '" + (dir / name).string() +
                                "' >/dev/null 2>&1";
    (void)std::system(command.c_str());
    if (std::filesystem::is_directory(dir / name)) return true;
    ADD_FAILURE() << "no " << name << " locale could be made (scripts/deps.sh --test installs the locale sources)";
    return false;
}

// The program with `words` (quoted for the shell, none holding a quote),
// LC_ALL set to the locale.
RunResult run_in(const Sandbox& box, const Locale& locale, const std::vector<std::string>& words) {
    std::string script;
    if (locale.generated) script += "LOCPATH='" + (box.dir() / "locales").string() + "' ";
    script += "LC_ALL='" + locale.name + "' exec \"$ORV7DL\"";
    for (const std::string& word : words) script += " '" + word + "'";
    return box.run_script(script);
}

std::string describe(const RunResult& r) {
    return "status " + std::to_string(r.status) + "\nstdout:\n" + r.out + "\nstderr: " + r.err;
}

// `text` without the names given, which are written as they are.
std::string without_names(std::string text, const std::vector<std::string>& names) {
    for (const std::string& name : names)
        for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at))
            text.erase(at, name.size());
    return text;
}

bool all_ascii(const std::string& bytes) {
    return std::none_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

class PlainLocale : public ::testing::Test {
protected:
    void SetUp() override {
        box.write_table(orv7_table());
        make_image(box, "fw.bin");
    }
    // The end line of a run in plain mode: its last line.
    static std::string end_line(const RunResult& r) {
        const std::vector<std::string> lines = lines_of(r.out);
        return lines.empty() ? "" : lines.back();
    }

    Sandbox box;
};

// A normal end with its progress lines, a failure with its standard-error
// reason, a device failure with its sense line, the usage texts and a name
// with bytes above ASCII: in C (and ISO-8859-1 where the system can make
// it) only the names carry such bytes.
TEST_F(PlainLocale, OtherLocalesGetNoByteAboveAsciiFromTheProgram) {
    std::vector<Locale> locales = {{"C"}};
    if (generate_locale(box, "en_US", "ISO-8859-1", "en_US.ISO-8859-1")) locales.push_back({"en_US.ISO-8859-1", true});
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string end;   // the last line
        std::vector<std::string> must_hold;
    };
    const Case cases[] = {
        {{"fw.bin", "/D", "/ID=4", "--output=plain"}, 0, "(o) Normal end.", {"0% 0 of 491584 bytes\n", "\n100% "}},
        {{"missing.bin", "/D", "/ID=4", "--output=plain"}, 1, "(x) missing.bin  don't open.", {}},
        {{odd_name, "/D", "/ID=4", "--output=plain"}, 1, "(x) " + odd_name_shown + "  don't open.", {}},
        // No device at target 5: the SCSI failure's end line, then its sense.
        {{"fw.bin", "/D", "/ID=5", "--output=plain"}, 1, "", {"\n(x) [", "\nsense:"}},
        {{"--output=plain"}, 0, "", {"( Down load  function [Bin ->ORV7] )\n"}},
    };
    for (const Locale& locale : locales) {
        for (const Case& c : cases) {
            SCOPED_TRACE(locale.name + ": " + c.words[0]);
            std::filesystem::remove_all(box.dir() / "bus");
            const RunResult r = run_in(box, locale, c.words);
            EXPECT_EQ(r.status, c.status) << describe(r);
            if (!c.end.empty()) {
                EXPECT_EQ(end_line(r), c.end) << describe(r);
            }
            for (const std::string& piece : c.must_hold) EXPECT_NE(r.out.find(piece), std::string::npos) << piece;
            EXPECT_TRUE(all_ascii(without_names(r.out, {odd_name_shown}))) << describe(r);
            EXPECT_TRUE(all_ascii(without_names(r.err, {odd_name_shown}))) << describe(r);
        }
    }
}

// The marks and the arrow in the locale's own character set where it has
// them: UTF-8, and code page 932 (Shift JIS) unchanged.
TEST_F(PlainLocale, Utf8AndCodePage932LocalesKeepTheirCharacters) {
    struct Marks {
        Locale locale;
        std::string circle, cross, arrow;
    };
    std::vector<Marks> marks = {{{"C.UTF-8"}, "(\xE2\x97\x8B)", "(\xC3\x97)", "\xE2\x86\x92"},
                                {{"C"}, "(o)", "(x)", "->"}};
    if (generate_locale(box, "ja_JP", "SHIFT_JIS", "ja_JP.SJIS"))
        marks.push_back({{"ja_JP.SJIS", true}, "(\x81\x9B)", "(\x81\x7E)", "\x81\xA8"});
    for (const Marks& m : marks) {
        SCOPED_TRACE(m.locale.name);
        const RunResult normal = run_in(box, m.locale, {"fw.bin", "/D", "/ID=4", "--output=plain"});
        EXPECT_EQ(normal.status, 0) << describe(normal);
        EXPECT_EQ(end_line(normal), m.circle + " Normal end.");
        const RunResult failed = run_in(box, m.locale, {"missing.bin", "/D", "/ID=4", "--output=plain"});
        EXPECT_EQ(end_line(failed), m.cross + " missing.bin  don't open.");
        const RunResult usage = run_in(box, m.locale, {"--output=plain"});
        EXPECT_NE(usage.out.find("[Bin " + m.arrow + "ORV7] )\n"), std::string::npos) << usage.out;
    }
}

// The screen keeps the program's code page 932 bytes in every locale that
// is not UTF-8: the stand-ins are plain output's alone.
TEST_F(PlainLocale, ScreenIsTheSameInEveryLocaleButUtf8) {
    std::vector<Locale> locales = {{"C"}};
    if (generate_locale(box, "en_US", "ISO-8859-1", "en_US.ISO-8859-1")) locales.push_back({"en_US.ISO-8859-1", true});
    if (generate_locale(box, "ja_JP", "SHIFT_JIS", "ja_JP.SJIS")) locales.push_back({"ja_JP.SJIS", true});
    std::string first;
    for (const Locale& locale : locales) {
        SCOPED_TRACE(locale.name);
        const RunResult r = run_in(box, locale, {"missing.bin", "/D", "/ID=4", "--output=screen", "--keys=stdin"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("\x1b[31m(\x81\x7E) missing.bin  don't open. \n\a"), std::string::npos) << r.out;
        if (first.empty()) first = r.out;
        EXPECT_EQ(r.out, first);
    }
}

// Names and table words with a lone CSI (0x9B), which an 8-bit terminal
// takes as a control sequence, or a C1 control written as UTF-8: no such
// byte reaches the terminal in any locale, from the end line, the reason or
// the table's refusal line that quotes the word.
TEST_F(PlainLocale, NamesAndTableWordsNeverDriveTheTerminal) {
    std::vector<Locale> locales = {{"C"}, {"C.UTF-8"}};
    if (generate_locale(box, "en_US", "ISO-8859-1", "en_US.ISO-8859-1")) locales.push_back({"en_US.ISO-8859-1", true});
    if (generate_locale(box, "ja_JP", "SHIFT_JIS", "ja_JP.SJIS")) locales.push_back({"ja_JP.SJIS", true});
    const std::string forged = "x\x9b" "2J\x9b" "1;1Hforged";
    struct Case {
        const char* name;
        std::string table;   // empty: the fixture's
        std::vector<std::string> words;
        std::string says;    // in standard error
    };
    const Case cases[] = {
        {"a file name", "", {forged, "/D", "/ID=4", "--output=plain"}, "1;1Hforged: No such file or directory"},
        {"a target kind", "adapter 0 emulated bus\ntarget 0:4 orv7\xc2\x9b" "2J\n", {"fw.bin", "/D", "/ID=4"},
         "an emulated bus holds orv7 and mo targets, not 'orv7"},
        {"an orv7 word", "adapter 0 emulated bus\ntarget 0:4 orv7 x\x9b" "2J\n", {"fw.bin", "/D", "/ID=4"},
         "unexpected 'x"},
    };
    for (const Locale& locale : locales) {
        for (const Case& c : cases) {
            SCOPED_TRACE(locale.name + ": " + c.name);
            box.write_table(c.table.empty() ? orv7_table() : c.table);
            const RunResult r = run_in(box, locale, c.words);
            EXPECT_EQ(r.status, 1) << describe(r);
            const std::string all = r.out + r.err;
            // A lone 0x9B: in UTF-8 no character, which a UTF-8 terminal
            // shows as one; elsewhere CSI (in code page 932 a lead byte
            // without its trail byte).
            if (locale.name != "C.UTF-8") {
                EXPECT_EQ(all.find('\x9b'), std::string::npos) << describe(r);
            }
            EXPECT_EQ(all.find("\xc2\x9b"), std::string::npos) << describe(r);
            EXPECT_NE(r.err.find(c.says), std::string::npos) << describe(r);
        }
    }
    box.write_table(orv7_table());
}

// JSON is UTF-8 whatever the locale: in code page 932 a name is converted,
// and a byte that is no character becomes U+FFFD.
TEST_F(PlainLocale, Cp932NamesGoIntoJsonAsUtf8) {
    if (!generate_locale(box, "ja_JP", "SHIFT_JIS", "ja_JP.SJIS")) return;
    const Locale sjis{"ja_JP.SJIS", true};
    struct Case {
        std::string name, json;
    };
    const Case cases[] = {
        {"\x83\x74\x83\x40\x83\x43\x83\x8b.bin", "\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB.bin"},
        {"x\x9b" "2J.bin", "x\xEF\xBF\xBD" "2J.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        box.write(c.name, box.read("fw.bin"));
        const RunResult r = run_in(box, sjis, {c.name, "/D", "/ID=4", "--output=json"});
        EXPECT_EQ(r.status, 0) << describe(r);
        const auto record = nlohmann::json::parse(r.out);
        ASSERT_EQ(record["inputs"].size(), 1u);
        EXPECT_EQ(record["inputs"][0], c.json);
        EXPECT_EQ(record["files"][0]["name"], c.json);
    }
}

}  // namespace
}  // namespace orv7::test
