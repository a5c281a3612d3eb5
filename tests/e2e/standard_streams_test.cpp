// Standard input, output and error as scripts leave them: closed at start
// (the files the run opens must not take their places), or an output that
// cannot be written (a full disk, a reader gone): the job runs to its end,
// its device work and files complete, and the run ends with status 1 and
// one line saying why.  Also --list on an adapter other than 0, and the
// record a signal writes however long it is.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulated_bus.h"
#include "transfer_fixture.h"

namespace orv7::test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t firmware_size = 0x78000;

std::string describe(const RunResult& r) {
    return "status " + std::to_string(r.status) + (r.timed_out ? " (timed out)" : "") + "\nstdout:\n" +
           r.out.substr(0, 2000) + "\nstderr: " + r.err;
}

// Every line of the command log is one the bus wrote: "A:T CDB DIRECTION LENGTH OUTCOME".
void expect_only_bus_lines(const Sandbox& box, const std::string& log) {
    static const std::regex bus_line(R"([0-9]+:[0-9]+ [0-9A-F]+ (in|out|none) [0-9]+ \S+)");
    const std::vector<std::string> lines = lines_of(box.read(log));
    EXPECT_FALSE(lines.empty());
    for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, bus_line)) << log << ": " << line;
}

bool downloaded(const Sandbox& box) {
    return orv7_memory(box, firmware_size) == file_bytes(box, "fw.bin", 64, firmware_size);
}

// Closed at start, each of 0, 1 and 2 is opened on /dev/null before the
// run opens its table, log and lock: the screen's bytes and the plain lines
// never land in those files, and the job goes through.
TEST(StandardStreams, ClosedDescriptorsAreNotTakenByTheRunsFiles) {
    struct Case {
        std::string closing;
        std::string mode;
    };
    const std::vector<Case> cases = {
        {">&-", "--output=plain"},
        {">&-", "--output=screen"},
        {"<&- >&-", "--output=plain"},
        {"<&- >&- 2>&-", "--output=screen"},
        {"<&- >&- 2>&-", "--output=json"},
        {"<&-", "--output=plain"},
        {"2>&-", "--output=plain"},
        {">&- 2>&-", "--output=plain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.closing + " " + c.mode);
        Sandbox box;
        box.write_table(orv7_table());
        make_image(box, "fw.bin");
        const RunResult r = box.run_script("\"$ORV7DL\" fw.bin /D /ID=4 " + c.mode + " " + c.closing +
                                           "; echo \"status=$?\"");
        EXPECT_NE(r.out.find("status=0"), std::string::npos) << describe(r);
        EXPECT_TRUE(downloaded(box));
        expect_only_bus_lines(box, "bus/commands.log");
        // The lock file holds a process number at most, never a screen.
        for (const auto& e : fs::directory_iterator(box.dir() / "bus")) {
            const std::string name = e.path().filename().string();
            if (!name.ends_with(".lock")) continue;
            EXPECT_TRUE(std::regex_match(read_text(e.path()), std::regex("[0-9]*\n?"))) << name;
        }
    }
}

// A pipe whose reader has gone, made without a race: the FIFO's only reader
// is closed before the program starts, so every write gets EPIPE.
const std::string gone_reader = "mkfifo gone; exec 4<>gone 5>gone; exec 4<&-; ";

// Standard output lost (a full disk, a reader gone): the job still runs to
// its end, and the run then ends with status 1 and one line saying why.
TEST(StandardStreams, LostStandardOutputEndsTheFinishedRunWithStatus1) {
    struct Case {
        std::string name;
        std::string run;        // the program's words and redirections
        std::string reason;     // the one line on standard error
        bool job = true;        // a download that must have gone through
    };
    const std::string full = "orv7dl: standard output: No space left on device\n";
    const std::string broken = "orv7dl: standard output: Broken pipe\n";
    const std::vector<Case> cases = {
        {"json record to a full disk", "fw.bin /D /ID=4 --output=json >/dev/full", full},
        {"plain lines to a full disk", "fw.bin /D /ID=4 --output=plain >/dev/full", full},
        {"screen to a full disk", "fw.bin /D /ID=4 --output=screen >/dev/full", full},
        {"json record to a gone reader", "fw.bin /D /ID=4 --output=json >&5", broken},
        {"plain lines to a gone reader", "fw.bin /D /ID=4 --output=plain >&5", broken},
        {"listing to a full disk", "--list >/dev/full", full, false},
        {"listing as json to a gone reader", "--list --output=json >&5", broken, false},
        {"help to a full disk", "--help >/dev/full", full, false},
        {"version to a gone reader", "--version >&5", broken, false},
        {"usage error's record to a gone reader", "--bogus --output=json >&5",
         "orv7dl: unknown option --bogus (see orv7dl --help)\n" + broken, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        box.write_table(orv7_table());
        make_image(box, "fw.bin");
        const RunResult r = box.run_script(gone_reader + "\"$ORV7DL\" " + c.run + "; echo \"status=$?\"");
        EXPECT_NE(r.out.find("status=1"), std::string::npos) << describe(r);
        EXPECT_EQ(r.err, c.reason);
        if (c.job) {
            EXPECT_TRUE(downloaded(box));
            expect_only_bus_lines(box, "bus/commands.log");
        }
    }
}

// The job's own failure keeps its lines; the lost output adds its own, last.
TEST(StandardStreams, AFailedJobWithLostOutputSaysBoth) {
    Sandbox box;
    box.write_table(orv7_table());
    const RunResult r = box.run_script("\"$ORV7DL\" missing.bin /D /ID=4 --output=plain >/dev/full; echo \"status=$?\"");
    EXPECT_NE(r.out.find("status=1"), std::string::npos) << describe(r);
    const std::vector<std::string> lines = lines_of(r.err);
    ASSERT_GE(lines.size(), 2u) << r.err;
    EXPECT_NE(lines.front().find("missing.bin"), std::string::npos) << r.err;
    EXPECT_EQ(lines.back(), "orv7dl: standard output: No space left on device");
}

// --list addresses each adapter's own targets: target 1:5 is asked as 1:5.
TEST(StandardStreams, ListProbesEveryAdapterAtItsOwnTargets) {
    Sandbox box;
    box.write_table(
        "adapter 0 emulated bus0\ntarget 0:4 orv7\nlog 0 bus0/commands.log\n"
        "adapter 1 emulated bus1\ntarget 1:5 orv7\ntarget 1:2 mo 128\nlog 1 bus1/commands.log\n");
    const RunResult r = box.run_as_is({"--list"});
    ASSERT_EQ(r.status, 0) << describe(r);
    // Each target's line, each followed by the words that pin its device.
    std::vector<std::string> lines;
    for (const std::string& line : lines_of(r.out))
        if (!line.starts_with("    pin: ")) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines_of(r.out).size(), 6u) << r.out;
    EXPECT_TRUE(lines[0].starts_with("adapter 0 target 4 (emulated): type 0x")) << r.out;
    EXPECT_TRUE(lines[1].starts_with("adapter 1 target 5 (emulated): type 0x")) << r.out;
    EXPECT_TRUE(lines[2].starts_with("adapter 1 target 2 (emulated): type 0x")) << r.out;
    EXPECT_NE(lines[2].find("medium 128 MB"), std::string::npos) << r.out;
    struct Expected {
        std::string log;
        std::vector<std::string> targets;
    };
    for (const Expected& e : {Expected{"bus0/commands.log", {"0:4"}}, Expected{"bus1/commands.log", {"1:5", "1:2"}}}) {
        SCOPED_TRACE(e.log);
        const std::vector<LoggedCommand> log = read_command_log(box, e.log);
        ASSERT_FALSE(log.empty());
        std::vector<std::string> asked;
        for (const LoggedCommand& c : log) {
            // A device that was not there would end its INQUIRY with a selection timeout.
            if (c.opcode() == 0x12) {
                EXPECT_EQ(c.outcome, "good") << c.target << " " << c.cdb;
            }
            if (asked.empty() || asked.back() != c.target) asked.push_back(c.target);
        }
        EXPECT_EQ(asked, e.targets);
    }
}

// A signal's record is written whole however long it is: an input name of
// 3000 control characters takes some 20 KiB of JSON.
TEST(StandardStreams, ASignalWritesALongRecordWhole) {
    Sandbox box;
    box.write_table("adapter 0 emulated bus\ntarget 0:4 orv7\ndelay 0:4 10ms\nlog 0 bus/commands.log\n");
    std::string name;
    for (int i = 0; i < 12; ++i) name += std::string(250, '\x1f') + "/";
    fs::create_directories(box.dir() / name);
    make_image(box, "fw.bin");
    fs::rename(box.dir() / "fw.bin", box.dir() / (name + "fw.bin"));
    name += "fw.bin";
    box.write("name.txt", name);
    // Killed once the first command is logged: the job is under way and its
    // record prepared.
    const RunResult r = box.run_script(
        "ulimit -c 0; \"$ORV7DL\" \"$(cat name.txt)\" /D /ID=4 /STEP=01 --output=json & pid=$!; "
        "until [ -s bus/commands.log ]; do sleep 0.01; done; kill -TERM $pid; wait $pid; echo \"exit=$?\" >&2");
    EXPECT_NE(r.err.find("exit=" + std::to_string(128 + SIGTERM)), std::string::npos) << r.err;
    ASSERT_GT(r.out.size(), 16384u) << r.out.substr(0, 200);
    const nlohmann::json record = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(record.is_discarded()) << r.out.substr(0, 200);
    EXPECT_EQ(record["status"], 128 + SIGTERM);
    ASSERT_EQ(record["inputs"].size(), 1u);
    EXPECT_EQ(record["inputs"][0], name);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

// An allocation that fails after the device's lock is taken: status 99, a
// reason line and the record, the lock let go and no temporary left.
TEST(StandardStreams, NoMemoryAfterTheLockEndsWith99AReasonAndARecord) {
    if (sanitized) GTEST_SKIP() << "the sanitizer's runtime must come first; nothing may be preloaded";
    Sandbox box;
    box.write_table(orv7_table());
    box.write("bus/orv7-4.mem", balanced_firmware(firmware_size, 0, 9));
    const std::string run = "LD_PRELOAD=" + std::string(ORV7_FAIL_NEW_PATH) +
                            " ORV7_FAIL_NEW_AFTER=bus/.orv7-4.lock \"$ORV7DL\" out.s28 /U /NA /ID=4 --output=json";
    const RunResult r = box.run_script("ulimit -c 0; " + run + "; echo \"status=$?\" >&2");
    EXPECT_NE(r.err.find("orv7dl: memory could not be allocated (out of memory)\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("status=99"), std::string::npos) << r.err;
    const nlohmann::json record = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(record.is_discarded()) << r.out;
    EXPECT_EQ(record["status"], 99);
    EXPECT_EQ(record["outputs"], nlohmann::json::array());
    EXPECT_FALSE(box.exists("out.s28"));
    EXPECT_TRUE(hidden_files(box.dir()).empty());
    // The lock went with the run: the next one gets the device.
    const RunResult next = box.run_as_is({"out.s28", "/U", "/NA", "/ID=4", "--output=plain"});
    EXPECT_EQ(next.status, 0) << describe(next);
}

}  // namespace
}  // namespace orv7::test
