// Every failure says why on standard error, in one plain line, whatever the
// output mode: the system's text for a file, "no device answers" for a
// target that is not there, the timeout for a device that does not answer,
// and the device's sense data in words (libsgutils2's own texts).
#include <gtest/gtest.h>
#include <scsi/sg_lib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulated_bus.h"
#include "e2e/background_run.h"
#include "e2e/transfer_fixture.h"
#include "support/bus_log.h"
#include "support/run.h"
#include "sense_checks.h"

namespace orv7::test {
namespace {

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
        box.write_table(orv7_table(c.table_extra));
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
        } else {
            // The record's reason is the first line said, as standard error has it.
            const nlohmann::json record = nlohmann::json::parse(r.out, nullptr, false);
            ASSERT_TRUE(record.is_object()) << describe(r);
            EXPECT_EQ(record["reason"], c.reason.substr(0, c.reason.find('\n'))) << describe(r);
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
    box.write_table(orv7_table());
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
    for (const Check& s : {invalid_field, no_medium, write_failed_no_reallocation}) {
        const std::string words = library_words(s.key, s.asc, s.ascq);
        // The library knows these codes: no "ASC=.." fallback.
        ASSERT_EQ(words.find("ASC="), std::string::npos) << words;
        const std::string bytes = sense_bytes(s);
        const Case c{bytes.c_str(), fault_line("fault 0:4 0x3b *", s),
                     {"fw.bin", "/D", "/ID=4"}, "[down_load] SCSI command error.",
                     "orv7dl: target 4 of adapter 0: " + words + "\n"};
        expect_reason_in_every_mode(c);
    }
    EXPECT_EQ(library_words(invalid_field.key, invalid_field.asc, invalid_field.ascq),
              "Illegal Request: Invalid field in cdb");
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
    box.write_table(orv7_table());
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

// A run that ends well writes nothing on standard error, and its record's
// reason is null.
TEST(Reasons, NoneOnANormalEnd) {
    Sandbox box;
    box.write_table(orv7_table());
    make_image(box, "fw.bin");
    const RunResult good = box.run_as_is({"fw.bin", "/D", "/ID=4"});
    EXPECT_EQ(good.status, 0) << describe(good);
    EXPECT_EQ(good.err, "");
    const RunResult record = box.run_as_is({"fw.bin", "/D", "/ID=4", "--output=json"});
    EXPECT_EQ(record.status, 0) << describe(record);
    EXPECT_EQ(record.err, "");
    const nlohmann::json r = nlohmann::json::parse(record.out, nullptr, false);
    ASSERT_TRUE(r.is_object()) << record.out;
    ASSERT_TRUE(r.contains("reason"));
    EXPECT_TRUE(r["reason"].is_null()) << record.out;
}

// The 16-bit sum of big-endian words, as the device forms it.
unsigned word_sum(const std::string& bytes) {
    unsigned sum = 0;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        sum += unsigned(uint8_t(bytes[i])) << 8 | uint8_t(bytes[i + 1]);
    return sum & 0xFFFF;
}

std::string hex4(unsigned v) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", v);
    return text;
}

// The failures a file, a job's words or a device's answers give, one row
// per end line, each with the line that says why.
TEST(Reasons, EveryFailureOfInputOrMedium) {
    const std::string disk_table = "target 0:3 mo 1000x512\ntarget 0:5 mo 128\n";
    // A blank 128 MB medium with one byte set in area 1 (LBA 100, 512-byte
    // blocks), in the ODC part (below /ODC=) or above it: the part read
    // sums to 0x1200.
    const std::string odd_odc_part = std::string(100 * 512 + 0x10000, '\0') + "\x12";
    const std::string odd_image = std::string(100 * 512 + 0x70000, '\0') + "\x12";
    struct Row {
        Case c;
        std::vector<std::pair<std::string, std::string>> files;
    };
    Sandbox probe;
    make_image(probe, "bad.bin", "--bad-sum");
    const std::string bad = probe.read("bad.bin");
    // What the device sums: the header and the image behind it.
    const std::string bad_sum = hex4(word_sum(bad.substr(0, 64 + 0x78000)));
    ASSERT_NE(bad_sum, "0000");
    make_image(probe, "good.bin");
    std::string uploaded = probe.read("good.bin");
    uploaded.replace(22, 2, "UP");
    const std::string cut = probe.read("good.bin").substr(0, 3000);
    make_image(probe, "good.s28", "--format s2");
    const std::string srec = probe.read("good.s28");
    const std::string srec_sum = hex4(word_sum(srec.substr(0, 64 + 0x78000)));
    const std::string text = "not a download file, no header here at all; just words and more words\n";
    const Row rows[] = {
        {{"4: an S-record beyond the image", "", {"vec.S28", "/V", "/ID=4"}, "[chk_motolora] Address data is abnormal.",
          "orv7dl: vec.S28: an S-record at 0x90000 runs past the image's end at 0x80000 (the size a /S switch "
          "sets)\n"},
         {{"vec.S28", "S21409000000000000000000000000000000000000E2\r\n"}}},
        {{"4: a size no job reaches", "", {"fw.bin", "/D", "/ID=4", "/S256M"}, "[down_load] Address data is abnormal.",
          "orv7dl: the size a /S switch sets (0x2000000 bytes) is larger than the 0x1000000 bytes a job can reach; "
          "/S128M at most\n"},
         {}},
        {{"16: no hex digit in an S-record", "", {"vec.S28", "/V", "/ID=4"}, "[to_hex] ASC -> HEX exchange is abnormal.",
          "orv7dl: vec.S28: the bytes 0x47 0x30 are no pair of hex digits (0-9, A-F), which an S-record line holds\n"},
         {{"vec.S28", "S2140000G0000000000000000000000000000000000E2\r\n"}}},
        {{"19: the input ends before the image", "", {"cut.bin", "/D", "/ID=4"},
          "[down_load] Source file definition is abnormal.",
          "orv7dl: cut.bin: ends before the image's end at 0x80000 (the size a /S switch sets); the device saved "
          "nothing\n"},
         {{"cut.bin", cut}}},
        {{"33: the medium's ODC part", disk_table, {"out.bin", "/KR", "/ID=5", "/NAB"},
          "[save_s28] Check sum of ODC firmware is abnormal.",
          "orv7dl: target 5 of adapter 0: the ODC firmware read from area 1 of the medium sums to 0x1200, not 0; "
          "check /ODC= and the size switch, or /RC to save it unchecked\n"},
         {{"bus/mo-5.img", odd_odc_part}}},
        {{"34: the image on the medium", disk_table, {"out.bin", "/KR", "/ID=5", "/NAB"},
          "[save_s28] Check sum of transfer data is abnormal.",
          "orv7dl: target 5 of adapter 0: the image read from area 1 of the medium sums to 0x1200, not 0; "
          "check /ODC= and the size switch, or /RC to save it unchecked\n"},
         {{"bus/mo-5.img", odd_image}}},
        {{"34: the sum of the file", "", {"bad.bin", "/D", "/ID=4"}, "[store_data] Check sum of transfer data is abnormal.",
          "orv7dl: bad.bin: the header and image sum to 0x" + bad_sum + ", not 0\n"},
         {{"bad.bin", bad}}},
        {{"34: an upload's file", "", {"r.BIN", "/D", "/ID=4"}, "[store_data] Check sum of transfer data is abnormal.",
          "orv7dl: r.BIN: written by an upload, not a download file; download the file that was released\n"},
         {{"r.BIN", uploaded}}},
        {{"34: S-record text read as binary", "", {"fw.s28", "/D", "/ID=4"},
          "[store_data] Check sum of transfer data is abnormal.",
          "orv7dl: fw.s28 is S-record text: /IT reads it (read as binary, the header and image sum to 0x" + srec_sum +
              ")\n"},
         {{"fw.s28", srec}}},
        {{"36: download", "", {"text.bin", "/D", "/ID=4"}, "[read_rev] This file is not Download file.",
          "orv7dl: text.bin: not a download file; a download file begins with its 64-byte header, \"DOWNLOAD\"\n"},
         {{"text.bin", text}}},
        {{"36: disk write", disk_table, {"text.bin", "/KW", "/ID=5"}, "[read_rev] This file is not Download file.",
          "orv7dl: text.bin: not a download file; a download file begins with its 64-byte header, \"DOWNLOAD\"\n"},
         {{"text.bin", text}}},
        {{"37: no revision", "", {"up.s28", "/U", "/ID=4"}, "[main] Firmware revision don't define.",
          "orv7dl: no firmware revision: this job needs /N with one to four capital letters (/NAB)\n"},
         {}},
        // What READ CAPACITY answered, not what the device is.
        {{"38: a device without a medium", "", {"fw.bin", "/KW", "/ID=4"}, "[disk_write] This media don't support.",
          "orv7dl: target 4 of adapter 0: READ CAPACITY: " + library_words(5, 0x20, 0) +
              "; a disk job needs a 128, 230, 540 or 640 MB MO medium\n"},
         {}},
        {{"38: a capacity of no medium", disk_table, {"out.bin", "/KR", "/ID=3", "/NAB"},
          "[disk_read] This media don't support.",
          "orv7dl: target 3 of adapter 0: the medium has 1000 blocks of 512 bytes; a disk job needs a 128, 230, 540 "
          "or 640 MB MO medium\n"},
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.c.what);
        for (Mode mode : {Mode::screen, Mode::plain, Mode::json}) {
            SCOPED_TRACE(mode_name(mode));
            Sandbox box;
            box.write_table(orv7_table(row.c.table_extra));
            make_image(box, "fw.bin");
            for (const auto& [name, bytes] : row.files) box.write(name, bytes);
            const RunResult r = run_in(mode, box, row.c.words);
            EXPECT_EQ(r.status, 1) << describe(r);
            EXPECT_EQ(r.err, row.c.reason) << describe(r);
            if (mode == Mode::screen) {
                EXPECT_NE(end_line(r).find(row.c.end), std::string::npos) << describe(r);
            } else if (mode == Mode::plain) {
                EXPECT_NE(r.out.find(row.c.end), std::string::npos) << describe(r);
            } else {
                const nlohmann::json record = nlohmann::json::parse(r.out, nullptr, false);
                ASSERT_TRUE(record.is_object()) << describe(r);
                EXPECT_EQ(record["reason"], row.c.reason.substr(0, row.c.reason.size() - 1)) << describe(r);
            }
        }
    }
}

// Esc and a signal are said too: plain output's last line, and the
// record's message without a code.
TEST(Stops, EscInPlainOutputAndRecord) {
    Sandbox box;
    box.write_table(orv7_table());
    make_image(box, "fw.bin");
    const RunResult plain = box.run_as_is({"fw.bin", "/D", "/ID=4", "--keys=stdin"}, "\x1b");
    EXPECT_EQ(plain.status, 2) << describe(plain);
    EXPECT_TRUE(plain.out.ends_with("\nstopped by the operator (Esc)\n")) << describe(plain);
    EXPECT_EQ(plain.err, "");
    const RunResult json = box.run_as_is({"fw.bin", "/D", "/ID=4", "--keys=stdin", "--output=json"}, "\x1b");
    EXPECT_EQ(json.status, 2) << describe(json);
    const nlohmann::json record = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(record.is_object()) << describe(json);
    EXPECT_EQ(record["message"], nlohmann::json({{"code", nullptr}, {"tag", nullptr}, {"text", "stopped by the operator"}}));
    EXPECT_TRUE(record["reason"].is_null());
    // The screen is as it always was: no such line.
    const RunResult screen = box.run({"fw.bin", "/D", "/ID=4", "--keys=stdin"}, "\x1b");
    EXPECT_EQ(screen.status, 2);
    EXPECT_EQ(screen.out.find("stopped by the operator"), std::string::npos);
}

TEST(Stops, SignalInTheRecord) {
    Sandbox box;
    box.write_table(orv7_table("delay 0:4 10ms\n"));
    make_image(box, "fw.bin");
    // Killed once its first WRITE BUFFER is in the log: the job is running.
    const RunResult r = box.run_script(
        "\"$ORV7DL\" fw.bin /D /ID=4 --output=json & pid=$!; "
        "until grep -q '^0:4 3B' bus/commands.log 2>/dev/null; do sleep 0.01; done; "
        "kill -TERM $pid; wait $pid; echo \"exit=$?\"");
    const std::size_t end = r.out.find('\n');
    ASSERT_NE(end, std::string::npos) << r.out;
    const nlohmann::json record = nlohmann::json::parse(r.out.substr(0, end), nullptr, false);
    ASSERT_TRUE(record.is_object()) << r.out;
    EXPECT_EQ(record["status"], 143);
    EXPECT_EQ(record["message"],
              nlohmann::json({{"code", nullptr}, {"tag", nullptr}, {"text", "ended by signal 15 (SIGTERM)"}}));
    EXPECT_TRUE(record["reason"].is_null());
    EXPECT_NE(r.out.find("exit=143"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace orv7::test
