// --inspect FILE...: no table, no device; what each file is and whether the
// download, the vector load and the disk write take it.  Its verdicts are
// checked against the jobs themselves on the emulated bus.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulated_bus.h"
#include "support/bus_log.h"
#include "support/files.h"
#include "support/run.h"
#include "transfer_fixture.h"

namespace orv7::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Carries both output streams in full, so a run whose JSON does not parse can still be read from
// the failure message.
std::string describe(const RunResult& r) {
    return "status " + std::to_string(r.status) + "\nstdout:\n" + r.out + "\nstderr: " + r.err;
}

// `word` serves twice: it is the switch that starts the job and the key of its verdict under
// "jobs" in the --inspect report, so the spelling must match both.
struct Job {
    const char* word;
    const char* target;
};
// /D and /V go to the device at ID 4, /KW to the one with a medium at ID 5. The targets must stay
// in step with the table the test writes.
constexpr Job jobs[] = {{"/D", "/ID=4"}, {"/V", "/ID=4"}, {"/KW", "/ID=5"}};

// A file of the table, with the switches both it and the jobs are given.
struct FileCase {
    std::string name;
    std::vector<std::string> switches;
};

// For every file and every job: --inspect's verdict is the job's own end,
// its status, message code, tag and reason line.
TEST(Inspect, AgreesWithTheJobs) {
    Sandbox box;
    // The drive is one of the family's own, so that /KW /IT (which sends
    // S-records to the device's memory) meets a device that takes them.
    box.write_table(emulated_table({"0:4 orv7", "0:5 orv7 medium=128"}));
    make_image(box, "good.bin");
    make_image(box, "good.s1", "--rom 0x10000 --format s1");
    make_image(box, "good.s2", "--format s2");
    make_image(box, "good.s3", "--format s3");
    make_image(box, "image.bin", "--upload");
    make_image(box, "bad.bin", "--bad-sum");
    const std::string good = box.read("good.bin");
    std::string image = box.read("image.bin");
    // The first 64 bytes are the header, so this is image offset 0x100, address 0x8100, well below
    // the ODC address 0x60000. One flipped bit is enough to move a word sum away from 0.
    image[64 + 0x100] ^= 0x01;   // in the ODC part
    box.write("odc-off.bin", image);
    // Read afresh, so that tail-off.bin carries one flipped bit and not the ODC one as well.
    image = box.read("image.bin");
    // The file is 0x78040 bytes long, so this is index 0x77F40, image offset 0x77F00, address
    // 0x7FF00. The ODC part still sums to 0 and the whole image does not, which sets this file
    // apart from odc-off.bin.
    image[image.size() - 0x100] ^= 0x01;   // above it
    box.write("tail-off.bin", image);
    box.write("cut.bin", good.substr(0, 3000));
    // A header with no image byte after it, the edge between cut.bin and empty.bin.
    box.write("header.bin", good.substr(0, 64));
    box.write("empty.bin", "");
    // An S2 row with 16 data bytes is 44 characters and CR LF, 46 in all, so the cut falls on a
    // row's end. The 1030 rows carry 16480 bytes, and an S0 record takes the place of the file's
    // first 66 characters.
    box.write("vector.s2", "S0030000FC\r\n" + box.read("good.s2").substr(66, 46 * 1030));

    // missing.bin is never made: a file that cannot be opened must also get the same verdict from
    // both sides.
    const std::vector<FileCase> cases = {
        {"good.bin", {}},          {"good.bin", {"/IT"}},     {"good.s1", {"/IT", "/S512K"}},
        {"good.s2", {}},           {"good.s2", {"/IT"}},      {"good.s3", {"/IT"}},
        {"image.bin", {}},         {"image.bin", {"/RC"}},    {"odc-off.bin", {}},
        {"tail-off.bin", {}},      {"tail-off.bin", {"/RC"}}, {"bad.bin", {}},
        {"cut.bin", {}},           {"header.bin", {}},        {"empty.bin", {}},
        {"vector.s2", {}},         {"vector.s2", {"/IB"}},    {"missing.bin", {}},
        {"good.bin", {"/VECT=10000"}},
    };
    // Guards against an empty proof: if every job failed for some common cause, the verdicts could
    // agree and show nothing.
    bool some_taken = false, some_refused = false;
    for (const FileCase& c : cases) {
        std::string all;
        for (const std::string& w : c.switches) all += " " + w;
        SCOPED_TRACE(c.name + all);
        std::vector<std::string> words = {"--inspect", c.name, "--output=json"};
        words.insert(words.end(), c.switches.begin(), c.switches.end());
        const RunResult inspected = box.run_as_is(words);
        // With exceptions off, text that is no JSON gives a discarded value, which the next check
        // reports together with the output.
        const json report = json::parse(inspected.out, nullptr, false);
        ASSERT_TRUE(report.is_object()) << describe(inspected);
        // Holds only because each job's log is removed below; a log left by the previous file's
        // jobs would fail it.
        EXPECT_TRUE(read_command_log(box).empty()) << "--inspect sent a command";
        bool taken = false;
        for (const Job& job : jobs) {
            SCOPED_TRACE(job.word);
            std::vector<std::string> run = {c.name, job.word, job.target, "--output=json"};
            run.insert(run.end(), c.switches.begin(), c.switches.end());
            const RunResult r = box.run_as_is(run);
            fs::remove(box.dir() / "bus/commands.log");
            const json record = json::parse(r.out, nullptr, false);
            ASSERT_TRUE(record.is_object()) << describe(r);
            const json& verdict = report["jobs"][job.word];
            // The job's exit status is the reference here, and --inspect is what is being tested.
            EXPECT_EQ(verdict["takes"], r.status == 0) << describe(r) << verdict;
            taken = taken || r.status == 0;
            if (r.status == 0) {
                some_taken = true;
                continue;
            }
            some_refused = true;
            EXPECT_EQ(verdict["code"], record["message"]["code"]) << verdict;
            EXPECT_EQ(verdict["tag"], record["message"]["tag"]) << verdict;
            // A null reason becomes "" on both sides. The job's record begins its reason with
            // "orv7dl: " and the verdict does not, so the prefix is added only where there is a
            // reason.
            const std::string reason = record["reason"].is_string() ? record["reason"].get<std::string>() : "";
            EXPECT_EQ(verdict["reason"].is_string() ? "orv7dl: " + verdict["reason"].get<std::string>() : "", reason);
        }
        // One job that takes the file is enough for status 0; 1 means that all three refuse it.
        EXPECT_EQ(inspected.status, taken ? 0 : 1) << describe(inspected);
    }
    EXPECT_TRUE(some_taken && some_refused) << "the table must hold both";
}

// What a file is: kind, header, addresses, the sums the jobs judge, in JSON
// (an array for several files) and in plain lines.
TEST(Inspect, TellsWhatAFileIs) {
    Sandbox box;   // no manager table at all
    make_image(box, "fw.bin");
    make_image(box, "fw.s3", "--format s3");
    make_image(box, "up.bin", "--upload");
    const std::string fw = box.read("fw.bin");
    // Two files give an array in the order of the words; a single file, as further down, gives a
    // bare object.
    const RunResult r = box.run_as_is({"--inspect", "fw.bin", "up.bin", "--output=json"});
    const json all = json::parse(r.out, nullptr, false);
    ASSERT_TRUE(all.is_array()) << describe(r);
    ASSERT_EQ(all.size(), 2u);
    const json& bin = all[0];
    EXPECT_EQ(bin["kind"], "download");
    EXPECT_EQ(bin["bytes"], fw.size());
    EXPECT_EQ(bin["sha256"].get<std::string>().size(), 64u);
    EXPECT_EQ(bin["header"]["text"], "DOWNLOAD1995.01.01 00/0001");
    EXPECT_EQ(bin["header"]["date"], "1995.01.01");
    // 0x80000 - 0x8000 = 0x78000. The last address is inclusive: 0x8000 + 0x78000 - 1 = 0x7FFFF.
    EXPECT_EQ(bin["header"]["micro_length"], 0x78000);
    EXPECT_EQ(bin["header"]["model"], "M7406");
    EXPECT_EQ(bin["first_address"], 0x8000);
    EXPECT_EQ(bin["last_address"], 0x7FFFF);
    // The ODC part runs from 0x8000 to 0x60000, 0x58000 bytes after the header. A download file
    // need not bring this sum to 0, so it is worked out here from the bytes; an upload's image has
    // 0 for both sums.
    EXPECT_EQ(bin["sums"]["odc"], words(fw, 64, 0x58000) & 0xFFFF);
    EXPECT_EQ(bin["sums"]["image"], words(fw, 64) & 0xFFFF);
    EXPECT_TRUE(bin["jobs"]["/D"]["takes"]);
    EXPECT_EQ(bin["sums"]["download"], 0);
    EXPECT_EQ(all[1]["kind"], "image");
    EXPECT_EQ(all[1]["header"]["text"], "DOWNLOAD1995.01.01 00/UPAB");
    EXPECT_EQ(all[1]["sums"]["odc"], 0);
    EXPECT_EQ(all[1]["sums"]["image"], 0);
    EXPECT_FALSE(all[1]["jobs"]["/D"]["takes"]) << "an upload's image is no download file";
    EXPECT_TRUE(all[1]["jobs"]["/KW"]["takes"]);
    EXPECT_EQ(r.status, 0) << describe(r);

    const RunResult s3 = box.run_as_is({"--inspect", "fw.s3", "--output=json", "/IT"});
    const json srec = json::parse(s3.out, nullptr, false);
    ASSERT_TRUE(srec.is_object()) << describe(s3);
    EXPECT_EQ(srec["kind"], "download-srec");
    EXPECT_EQ(srec["srec_type"], 3);
    EXPECT_EQ(srec["first_address"], 0x8000);
    EXPECT_EQ(srec["last_address"], 0x7FFFF);
    EXPECT_EQ(srec["sums"]["download"], 0);
    EXPECT_TRUE(srec["jobs"]["/D"]["takes"]);
    EXPECT_EQ(s3.status, 0) << describe(s3);

    const RunResult plain = box.run_as_is({"--inspect", "fw.bin"});
    EXPECT_EQ(plain.status, 0) << describe(plain);
    const std::vector<std::string> lines = lines_of(plain.out);
    // Must stop the test when it fails, since lines up to index 6 are read below.
    ASSERT_GE(lines.size(), 7u) << plain.out;
    EXPECT_TRUE(lines[0].starts_with("fw.bin: download, " + std::to_string(fw.size()) + " bytes, sha256 ")) << lines[0];
    EXPECT_EQ(lines[2], "  image: 0x00008000-0x0007FFFF");
    EXPECT_EQ(lines[4], "  /D: takes it");
    EXPECT_EQ(lines[6], "  /KW: takes it");
    EXPECT_EQ(plain.err, "");

    // A FIFO would give each job a part of one stream: not judged.
    ASSERT_EQ(::mkfifo((box.dir() / "fw.fifo").c_str(), 0600), 0);
    const RunResult fifo = box.run_as_is({"--inspect", "fw.fifo", "--output=json"});
    EXPECT_EQ(fifo.status, 1) << describe(fifo);
    // Nothing writes to the FIFO, so a plain open for reading would wait without end; ending in
    // time shows that it was refused first.
    EXPECT_FALSE(fifo.timed_out);
    const json refused = json::parse(fifo.out, nullptr, false);
    ASSERT_TRUE(refused.is_object()) << describe(fifo);
    EXPECT_EQ(refused["error"], "fw.fifo: not a regular file (--inspect reads a file once per job)");
    // Even a file that is not judged keeps its "jobs" entries, so a reader of the JSON finds a
    // verdict in the usual place.
    EXPECT_FALSE(refused["jobs"]["/D"]["takes"]);

    const RunResult none = box.run_as_is({"--inspect"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "orv7dl: --inspect names no file (orv7dl --inspect FILE...)\n");
    // Stands last so that it covers every run above: none of them made the bus folder.
    EXPECT_FALSE(fs::exists(box.dir() / "bus"));
}

}  // namespace
}  // namespace orv7::test
