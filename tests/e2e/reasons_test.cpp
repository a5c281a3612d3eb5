// Every failure says why on standard error, in one plain line, whatever the
// output mode: the system's text for a file, "no device answers" for a
// target that is not there, the timeout for a device that does not answer,
// and the device's sense data in words (libsgutils2's own texts).
#include <gtest/gtest.h>
#include <scsi/sg_lib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/transfer_fixture.h"
#include "support/bus_log.h"
#include "support/run.h"

namespace orv7::test {
namespace {

std::string table(const std::string& extra = "") {
    return "adapter 0 emulated bus\ntarget 0:4 orv7\nlog 0 bus/commands.log\n" + extra;
}

std::string describe(const RunResult& r) {
    return "status " + std::to_string(r.status) + (r.timed_out ? " (timed out)" : "") + "\nstdout:\n" + r.out +
           "\nstderr: " + r.err;
}

// The three output modes, as the tests ask for them.
enum class Mode { screen, plain, json };

RunResult run_in(Mode mode, const Sandbox& box, std::vector<std::string> words) {
    switch (mode) {
    case Mode::screen: return box.run(words);
    case Mode::plain: return box.run_as_is(words);
    case Mode::json: words.push_back("--output=json"); return box.run_as_is(words);
    }
    return {};
}

const char* mode_name(Mode mode) {
    return mode == Mode::screen ? "screen" : mode == Mode::plain ? "plain" : "json";
}

// What libsgutils2 itself says of a sense key and additional sense code,
// without its "Additional sense: " lead-in.
std::string library_words(int key, int asc, int ascq) {
    char key_text[80];
    char asc_text[160];
    sg_get_sense_key_str(key, int(sizeof key_text), key_text);
    sg_get_asc_ascq_str(asc, ascq, int(sizeof asc_text), asc_text);
    std::string additional = asc_text;
    const std::string lead_in = "Additional sense: ";
    if (additional.starts_with(lead_in)) additional.erase(0, lead_in.size());
    return std::string(key_text) + ": " + additional;
}

struct Case {
    const char* what;
    std::string table_extra;
    std::vector<std::string> words;
    std::string end;      // in the end line (screen) / last lines (plain)
    std::string reason;   // the whole of standard error
};

void expect_reason_in_every_mode(const Case& c) {
    SCOPED_TRACE(c.what);
    for (Mode mode : {Mode::screen, Mode::plain, Mode::json}) {
        SCOPED_TRACE(mode_name(mode));
        Sandbox box;
        box.write_table(table(c.table_extra));
        make_image(box, "fw.bin");
        std::filesystem::create_directory(box.dir() / "a folder");
        const RunResult r = run_in(mode, box, c.words);
        EXPECT_EQ(r.status, 1) << describe(r);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.err, c.reason) << describe(r);
        if (mode == Mode::screen) {
            EXPECT_NE(end_line(r).find(c.end), std::string::npos) << describe(r);
        } else if (mode == Mode::plain) {
            EXPECT_NE(r.out.find(c.end), std::string::npos) << describe(r);
        }
    }
}

TEST(Reasons, FilesThatCannotBeOpened) {
    const Case cases[] = {
        {"missing", "", {"nofile.bin", "/D", "/ID=4"}, "nofile.bin  don't open.",
         "orv7dl: nofile.bin: No such file or directory\n"},
        {"a folder", "", {"a folder", "/D", "/ID=4"}, "a folder  don't open.", "orv7dl: a folder: Is a directory\n"},
        {"missing, absolute", "", {"/nonexistent-orv7/fw.bin", "/D", "/ID=4"}, "/nonexistent-orv7/fw.bin  don't open.",
         "orv7dl: /nonexistent-orv7/fw.bin: No such file or directory\n"},
        {"S-records missing", "", {"none.S28", "/V", "/ID=4"}, "none.S28  don't open.",
         "orv7dl: none.S28: No such file or directory\n"},
    };
    for (const Case& c : cases) expect_reason_in_every_mode(c);
}

TEST(Reasons, FileWithoutPermission) {
    if (geteuid() == 0) GTEST_SKIP() << "root may read any file";
    Sandbox box;
    box.write_table(table());
    make_image(box, "fw.bin");
    std::filesystem::permissions(box.dir() / "fw.bin", std::filesystem::perms::none);
    const RunResult r = box.run_as_is({"fw.bin", "/D", "/ID=4"});
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.err, std::string("orv7dl: fw.bin: ") + std::strerror(EACCES) + "\n");
}

TEST(Reasons, TargetsThatDoNotAnswer) {
    const Case cases[] = {
        // An id the table does not name: nobody is selected.
        {"missing target", "", {"fw.bin", "/D", "/ID=5"}, "[down_load] SCSI command error.",
         "orv7dl: no device answers at target 5 of adapter 0 (emulated)\n"},
        // The manager's "no device" request status mid-run.
        {"request status 0x82", "fault 0:4 0x3b * request=0x82\n", {"fw.bin", "/D", "/ID=4"},
         "[down_load] SCSI command error.", "orv7dl: no device answers at target 4 of adapter 0 (emulated)\n"},
        // A host adapter that reports its command timeout.
        {"adapter status 0x0B", "fault 0:4 0x3b * adapter=0x0B\ntimeout 0x3b 300s\n", {"fw.bin", "/D", "/ID=4"},
         "[down_load] SCSI command error.", "orv7dl: target 4 of adapter 0: no answer within 300 s\n"},
        // A device slower than the timeout of its command.
        {"slow device", "delay 0:4 300ms\ntimeout 0x3b 250ms\n", {"fw.bin", "/D", "/ID=4"},
         "[down_load] SCSI command error.", "orv7dl: target 4 of adapter 0: no answer within 0.25 s\n"},
    };
    for (const Case& c : cases) expect_reason_in_every_mode(c);
}

TEST(Reasons, CheckConditionInLibraryWords) {
    struct Sense {
        const char* bytes;
        int key, asc, ascq;
    };
    for (const Sense& s : {Sense{"700005000000000A00000000240000000000", 5, 0x24, 0},
                           Sense{"700002000000000A000000003A0000000000", 2, 0x3A, 0},
                           Sense{"700003000000000A000000000C0200000000", 3, 0x0C, 2}}) {
        const std::string words = library_words(s.key, s.asc, s.ascq);
        // The library knows these codes: no "ASC=.." fallback.
        ASSERT_EQ(words.find("ASC="), std::string::npos) << words;
        const Case c{s.bytes, std::string("fault 0:4 0x3b * status=2 sense=") + s.bytes + "\n",
                     {"fw.bin", "/D", "/ID=4"}, "[down_load] SCSI command error.",
                     "orv7dl: target 4 of adapter 0: " + words + "\n"};
        expect_reason_in_every_mode(c);
    }
    EXPECT_EQ(library_words(5, 0x24, 0), "Illegal Request: Invalid field in cdb");
}

// Without a table there is no device to reach: the line says where the
// table was looked for.
TEST(Reasons, NoManagerTable) {
    if (std::filesystem::exists("/etc/scsimgr.conf")) GTEST_SKIP() << "this machine has /etc/scsimgr.conf";
    Sandbox box;
    for (Mode mode : {Mode::screen, Mode::plain, Mode::json}) {
        SCOPED_TRACE(mode_name(mode));
        const RunResult r = run_in(mode, box, {"fw.bin", "/D", "/ID=4"});
        EXPECT_EQ(r.status, 1) << describe(r);
        EXPECT_EQ(r.err,
                  "orv7dl: no manager table: neither ./scsimgr.conf nor /etc/scsimgr.conf exists (see man "
                  "scsimgr.conf)\n");
    }
}

// On a terminal's screen a reason line written mid-screen would land among
// the screen's texts: it comes after the terminal has been handed back,
// the last thing written.
TEST(Reasons, AfterTheScreenIsHandedBackOnATerminal) {
    Sandbox box;
    box.write_table(table());
    make_image(box, "fw.bin");
    struct PtyCase {
        std::vector<std::string> words;
        std::string reason;
    };
    for (const PtyCase& c : {PtyCase{{"missing.bin", "/D", "/ID=4"}, "orv7dl: missing.bin: No such file or directory"},
                             PtyCase{{"fw.bin", "/D", "/ID=5"},
                                     "orv7dl: no device answers at target 5 of adapter 0 (emulated)"}}) {
        SCOPED_TRACE(c.reason);
        const RunResult r = box.run_in_pty(c.words, {});
        EXPECT_EQ(r.status, 1);
        const std::size_t last_sequence = r.out.rfind('\x1b');
        ASSERT_NE(last_sequence, std::string::npos);
        const std::size_t reason = r.out.find(c.reason);
        ASSERT_NE(reason, std::string::npos) << r.out;
        EXPECT_GT(reason, last_sequence) << r.out;
        EXPECT_TRUE(r.out.ends_with(c.reason + "\r\n")) << r.out;
    }
}

// A run that ends well, or on a failure that is no file's nor device's,
// writes nothing on standard error; the end line says it all.
TEST(Reasons, NoneWithoutAFailureOfAFileOrDevice) {
    Sandbox box;
    box.write_table(table());
    make_image(box, "fw.bin");
    const RunResult good = box.run_as_is({"fw.bin", "/D", "/ID=4"});
    EXPECT_EQ(good.status, 0) << describe(good);
    EXPECT_EQ(good.err, "");
    box.write("text.bin", "not a download file, no header here at all; just words and more words\n");
    const RunResult wrong = box.run_as_is({"text.bin", "/D", "/ID=4"});
    EXPECT_EQ(wrong.status, 1) << describe(wrong);
    EXPECT_NE(wrong.out.find("[read_rev] This file is not Download file."), std::string::npos) << describe(wrong);
    EXPECT_EQ(wrong.err, "");
}

}  // namespace
}  // namespace orv7::test
