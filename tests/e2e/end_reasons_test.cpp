// Every failure end the command line can reach has its reason: for each job
// and end-line code, exactly one line on standard error, "orv7dl: ..."
// naming what is at fault, and the run record's `reason` the same line.
// (The exact texts of many of these lines are pinned in every output mode
// by reasons_test.cpp; this table is about none being left without one.)
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulated_bus.h"
#include "transfer_fixture.h"

namespace orv7::test {
namespace {

constexpr int no_message = -1;   // no end line: the words chose no job

struct End {
    const char* what;
    int code;                     // the record's message.code
    std::vector<std::string> words;
    std::string reason;           // how the line goes on after "orv7dl: " (its start)
    std::string table_extra = {};   // fault rules
    std::vector<std::pair<std::string, std::string>> files = {};   // written into the sandbox first
    bool target_4_held = false;   // this process holds the device lock of target 4 meanwhile
    int file_blocks = 0;          // a file size limit (ulimit -f) for the run, in blocks of 512 bytes
};

// An ORV7 device at 4, a 128 MB MO drive at 5 and a disk of no MO size at 3.
std::string table(const std::string& extra) {
    return emulated_table({"0:3 mo 1000x512", "0:4 orv7", "0:5 mo 128"}, extra);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void expect_one_reason(const End& e) {
    SCOPED_TRACE(e.what);
    Sandbox box;
    box.write_table(table(e.table_extra));
    make_image(box, "fw.bin");
    for (const auto& [name, bytes] : e.files) box.write(name, bytes);
    int lock = -1;
    if (e.target_4_held) {
        box.write("bus/.orv7-4.lock", "");
        lock = ::open((box.dir() / "bus/.orv7-4.lock").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    }
    std::vector<std::string> words = e.words;
    words.push_back("--output=json");
    std::string script = "ulimit -f " + std::to_string(e.file_blocks) + "; exec \"$ORV7DL\"";
    for (const std::string& word : words) script += " '" + word + "'";
    const RunResult r = e.file_blocks > 0 ? box.run_script(script) : box.run_as_is(words);
    if (lock >= 0) ::close(lock);
    const std::string said = "status " + std::to_string(r.status) + "\nstdout: " + r.out + "\nstderr: " + r.err;
    EXPECT_EQ(r.status, 1) << said;
    EXPECT_FALSE(r.timed_out);

    const std::vector<std::string> err = lines_of(r.err);
    ASSERT_EQ(err.size(), 1u) << said;
    const std::string& line = err[0];
    EXPECT_TRUE(line.starts_with("orv7dl: " + e.reason)) << line;

    const nlohmann::json record = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(record.is_object()) << said;
    EXPECT_EQ(record["reason"], line);
    if (e.code == no_message) EXPECT_TRUE(record["message"].is_null()) << record["message"];
    else EXPECT_EQ(record["message"]["code"], e.code) << record["message"];
}

// What the rows share: a download file cut short, one whose sum is off,
// text that is none, the firmware of a download file as device memory (its
// sums are no upload's).
struct Inputs {
    std::string cut, bad, text, firmware;
};

const Inputs& inputs() {
    static const Inputs in = [] {
        Sandbox probe;
        make_image(probe, "fw.bin");
        make_image(probe, "bad.bin", "--bad-sum");
        const std::string fw = probe.read("fw.bin");
        return Inputs{fw.substr(0, 3000), probe.read("bad.bin"), "no header here, only words of text\n", fw.substr(64)};
    }();
    return in;
}

const std::string no_sense = "Check Condition without sense data";

// What ends a run of any job alike: the switches, no job at all, a device
// another run holds.
TEST(EndReasons, AnyJob) {
    const End ends[] = {
        {"5: a revision", 5, {"fw.bin", "/D", "/N12", "/ID=4"}, "/N12: a revision is 1 to 4 letters, A to Z"},
        {"6: an unknown switch", 6, {"fw.bin", "/D", "/Q", "/ID=4"}, "/Q: no such switch (orv7dl --help lists them)"},
        {"16: a buffer id", 16, {"fw.bin", "/D", "/CODE=G1", "/ID=4"}, "/CODE=G1: a buffer id is two hex digits"},
        {"23: a target id", 23, {"fw.bin", "/D", "/ID=9"}, "/ID=9: a target id is one digit, 0 to 7"},
        {"no job", no_message, {"fw.bin", "/ID=4"}, "no job chosen: the words name none of /D, /U, /KW, /KR, /V"},
        {"an unknown option", no_message, {"fw.bin", "-n", "/D", "/ID=4"},
         "-n: unknown option (see orv7dl --help); a file whose name begins with \"-\" is written ./-n"},
        {"25: in use", 25, {"fw.bin", "/D", "/ID=4"},
         "target 0:4 is in use by process " + std::to_string(::getpid()) + " (", "", {}, true},
    };
    for (const End& e : ends) expect_one_reason(e);
}

TEST(EndReasons, Download) {
    const Inputs& in = inputs();
    const End ends[] = {
        {"1", 1, {"none.bin", "/D", "/ID=4"}, "none.bin: No such file or directory"},
        {"4", 4, {"fw.bin", "/D", "/ID=4", "/S256M"}, "the size a /S switch sets (0x2000000 bytes) is larger than"},
        {"8: the copy --verify keeps", 8, {"fw.bin", "/D", "/ID=4", "--verify"},
         "verify: cannot keep a copy of the data sent in the temporary folder: File too large", "", {}, false, 100},
        {"16", 16, {"g.S28", "/D", "/IT", "/ID=4"}, "g.S28: the bytes 0x47 0x30 are no pair of hex digits", "",
         {{"g.S28", "DOWNLOAD\r\nS2140000G0000000000000000000000000000000000E2\r\n"}}},
        {"19", 19, {"cut.bin", "/D", "/ID=4"}, "cut.bin: ends before the image's end at 0x80000", "",
         {{"cut.bin", in.cut}}},
        {"28", 28, {"fw.bin", "/D", "/ID=4"}, "target 4 of adapter 0: " + no_sense, "fault 0:4 0x3b * status=2\n"},
        // Another initiator took the device mid-job (its reservation was
        // lost to a reset): ignoring the device's results does not go on.
        {"25: reserved mid-job", 25, {"fw.bin", "/D", "/ID=4"},
         "target 0:4 answered WRITE BUFFER with RESERVATION CONFLICT: reserved by another initiator after ",
         "fault 0:4 0x3b 2 status=0x18\n"},
        {"25: reserved mid-job, /DX", 25, {"fw.bin", "/DX", "/ID=4"},
         "target 0:4 answered WRITE BUFFER with RESERVATION CONFLICT: reserved by another initiator after ",
         "fault 0:4 0x3b 2 status=0x18\n"},
        {"29", 29, {"fw.bin", "/D", "/ID=4", "--verify"},
         "verify failed: 1 byte read back differs from the firmware sent", "fault 0:4 corrupt 0x100\n"},
        {"34", 34, {"bad.bin", "/D", "/ID=4"}, "bad.bin: the header and image sum to 0x", "", {{"bad.bin", in.bad}}},
        {"36", 36, {"text.bin", "/D", "/ID=4"}, "text.bin: not a download file", "", {{"text.bin", in.text}}},
    };
    for (const End& e : ends) expect_one_reason(e);
}

TEST(EndReasons, Upload) {
    const Inputs& in = inputs();
    const End ends[] = {
        // The revision report (/TS) appends to firm_rev.dat.
        {"1: the revision file", 1, {"up.S28", "/U", "/NAB", "/TS", "/ID=4"}, "firm_rev.dat: is a folder", "",
         {{"firm_rev.dat/x", ""}}},
        {"2: /FB with one name", 2, {"up.S28", "/U", "/NAB", "/FB", "/ID=4"},
         "/U: a switch word, not a file name; with /FB the second word names the binary output (orv7dl up.S28 "
         "up.BIN /U /NAB /FB)"},
        {"4", 4, {"up.S28", "/U", "/NAB", "/F1", "/ID=4"},
         "the image (up to 0x80000) reaches beyond the addresses S1 records hold"},
        {"8", 8, {"up.S28", "/U", "/NAB", "/ID=4"}, "up.S28: File too large", "", {}, false, 100},
        {"24", 24, {"up.S28", "/U", "/NAB", "/TR", "/ID=4"}, "target 4 of adapter 0: " + no_sense,
         "fault 0:4 0x28 * status=2\n"},
        {"25", 25, {"up.S28", "/U", "/NAB", "/ID=4"}, "target 4 of adapter 0: Not Ready", "fault 0:4 not-ready 1000\n"},
        {"28", 28, {"up.S28", "/U", "/NAB", "/ID=4"}, "target 4 of adapter 0: " + no_sense,
         "fault 0:4 0xf1 3 status=2\n"},
        // Blocks of 16 KiB pass over an ODC end at 0x61000: its fix word is never placed.
        {"33", 33, {"up.S28", "/U", "/NAB", "/STEP=40", "/ODC=61", "/ID=4"},
         "target 4 of adapter 0: the ODC firmware read from the device memory sums to 0x", "",
         {{"bus/orv7-4.mem", in.firmware}}},
        {"34: /RT", 34, {"up.S28", "/U", "/NAB", "/RT", "/ID=4"},
         "target 4 of adapter 0: the image read from the device memory sums to 0x", "",
         {{"bus/orv7-4.mem", in.firmware}}},
        {"37", 37, {"up.S28", "/U", "/ID=4"}, "no firmware revision: this job needs /N"},
    };
    for (const End& e : ends) expect_one_reason(e);
}

TEST(EndReasons, VectorLoad) {
    const std::string beyond = "S21409000000000000000000000000000000000000E2\r\n";
    // 16 bytes for the vector area at 0.
    const std::string loads = "S214000000" + std::string(32, '0') + "EB\r\n";
    const End ends[] = {
        {"1", 1, {"none.S28", "/V", "/ID=4"}, "none.S28: No such file or directory"},
        {"4", 4, {"v.S28", "/V", "/ID=4"}, "v.S28: an S-record at 0x90000 runs past the image's end", "",
         {{"v.S28", beyond}}},
        {"6", 6, {"v.S28", "/V", "/ID=4", "--verify"}, "--verify: the vector area cannot be read back", "",
         {{"v.S28", beyond}}},
        {"16", 16, {"v.S28", "/V", "/ID=4"}, "v.S28: the bytes 0x47 0x30 are no pair of hex digits", "",
         {{"v.S28", "S2140000G0000000000000000000000000000000000E2\r\n"}}},
        {"19: nothing to load", 19, {"v.S28", "/V", "/ID=4"}, "v.S28: no S1, S2 or S3 record below 0x4000", "",
         {{"v.S28", "S214008000" + std::string(32, '0') + "6B\r\n"}}},
        {"25", 25, {"v.S28", "/V", "/ID=4"}, "target 4 of adapter 0: Not Ready", "fault 0:4 not-ready 1000\n",
         {{"v.S28", loads}}},
        {"28", 28, {"v.S28", "/V", "/ID=4"}, "target 4 of adapter 0: " + no_sense, "fault 0:4 0x3b * status=2\n",
         {{"v.S28", loads}}},
    };
    for (const End& e : ends) expect_one_reason(e);
}

TEST(EndReasons, DiskWrite) {
    const Inputs& in = inputs();
    const End ends[] = {
        {"1", 1, {"none.bin", "/KW", "/ID=5"}, "none.bin: No such file or directory"},
        {"8: the copy --verify keeps", 8, {"fw.bin", "/KW", "/ID=5", "--verify"},
         "verify: cannot keep a copy of the data sent in the temporary folder: File too large", "", {}, false, 100},
        {"19", 19, {"cut.bin", "/KW", "/ID=5"}, "cut.bin: the input ends after 2936 of the 491520 image bytes", "",
         {{"cut.bin", in.cut}}},
        {"28", 28, {"fw.bin", "/KW", "/ID=5"}, "target 5 of adapter 0: " + no_sense, "fault 0:5 0x2a 3 status=2\n"},
        {"29", 29, {"fw.bin", "/KW", "/ID=5", "--verify"},
         "verify failed: 1 byte read back differs from the image written", "fault 0:5 corrupt 60000\n"},
        {"34", 34, {"bad.bin", "/KW", "/ID=5"}, "bad.bin: neither a sound download file nor a sound image", "",
         {{"bad.bin", in.bad}}},
        {"36", 36, {"text.bin", "/KW", "/ID=5"}, "text.bin: not a download file", "", {{"text.bin", in.text}}},
        {"38", 38, {"fw.bin", "/KW", "/ID=3"}, "target 3 of adapter 0: the medium has 1000 blocks of 512 bytes"},
    };
    for (const End& e : ends) expect_one_reason(e);
}

TEST(EndReasons, DiskRead) {
    // A blank 128 MB medium with one byte set in area 1 (LBA 100), in the
    // ODC part or above it.
    const std::string odd_odc_part = std::string(100 * 512 + 0x10000, '\0') + "\x12";
    const std::string odd_image = std::string(100 * 512 + 0x70000, '\0') + "\x12";
    const End ends[] = {
        {"1: the revision file", 1, {"out.BIN", "/KR1", "/NAB", "/TS", "/ID=5"}, "firm_rev.dat: is a folder", "",
         {{"firm_rev.dat/x", ""}}},
        {"2: no name", 2, {"/KR1", "/NAB", "/ID=5"},
         "/KR1: a switch word, not a file name; the first word names the binary output (orv7dl area1.BIN /KR1 /NAB)"},
        {"4", 4, {"out.BIN", "/KR1", "/NAB", "/ID=5", "/S256M"},
         "the image (up to 0x2000000) reaches beyond the addresses S2 records hold (below 0x1000000); /F3 writes"},
        {"8", 8, {"out.BIN", "/KR1", "/NAB", "/ID=5"}, "out.BIN: File too large", "", {}, false, 100},
        {"24", 24, {"out.BIN", "/KR1", "/NAB", "/TR", "/ID=5"}, "target 5 of adapter 0: " + no_sense,
         "fault 0:5 0x28 3 status=2\n"},
        {"25", 25, {"out.BIN", "/KR1", "/NAB", "/ID=5"}, "target 5 of adapter 0: Not Ready",
         "fault 0:5 not-ready 1000\n"},
        {"28", 28, {"out.BIN", "/KR1", "/NAB", "/ID=5"}, "target 5 of adapter 0: " + no_sense,
         "fault 0:5 0x28 3 status=2\n"},
        {"33", 33, {"out.BIN", "/KR1", "/NAB", "/ID=5"},
         "target 5 of adapter 0: the ODC firmware read from area 1 of the medium sums to 0x1200", "",
         {{"bus/mo-5.img", odd_odc_part}}},
        {"34", 34, {"out.BIN", "/KR1", "/NAB", "/ID=5"},
         "target 5 of adapter 0: the image read from area 1 of the medium sums to 0x1200", "",
         {{"bus/mo-5.img", odd_image}}},
        {"37", 37, {"out.BIN", "/KR1", "/ID=5"}, "no firmware revision: this job needs /N"},
        {"38", 38, {"out.BIN", "/KR1", "/NAB", "/ID=3"},
         "target 3 of adapter 0: the medium has 1000 blocks of 512 bytes"},
    };
    for (const End& e : ends) expect_one_reason(e);
}

}  // namespace
}  // namespace orv7::test
