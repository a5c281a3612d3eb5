// Every job against every kind of device fault at every command position of
// a small transfer, and against Esc at every key poll.  Each cell checks the
// end line, the exit status, the outputs (no half-written file under its
// final name, earlier files unchanged, no temporary file left), whether the
// device was committed, and the terminal modes afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/bus_log.h"
#include "support/files.h"
#include "support/run.h"
#include "support/screen_grid.h"
#include "sense_checks.h"

namespace orv7::test {
namespace {

const std::string cross = "(\x81\x7E)";
const std::string circle = "(\x81\x9B)";
const std::string old_srec = "old S-records\r\n";
const std::string old_binary = "old binary";

struct Fault {
    const char* name;
    std::string action;
};
const Fault faults[] = {
    {"check condition", check_condition(invalid_field)},
    {"busy", "status=8"},
    {"selection timeout", "adapter=0x11"},
    {"overrun", "adapter=0x12"},
    {"no device", "request=0x82"},
    {"not ready", check_condition(no_medium)},
};

// What a cell must end with.
struct Outcome {
    bool normal = true;
    std::string tag;    // e.g. "[down_load]"
    std::string text;   // e.g. "SCSI command error."
};
const Outcome normal_end{};
Outcome failure(const std::string& tag, const std::string& text = "SCSI command error.") {
    return {false, tag, text};
}

struct Job {
    std::string name;
    std::vector<std::string> words;
    std::string target;                 // "0:4"
    std::vector<std::string> outputs;   // files that exist before the run
    std::string committed_file;         // the device's saved state, "" when not judged
    // The outcome of a fault on the command at `position` of the clean run,
    // which is the `nth` command of its opcode.
    Outcome (*expected)(const std::vector<LoggedCommand>& clean, std::size_t position, int nth);
};

bool is_last_of(const std::vector<LoggedCommand>& log, std::size_t position) {
    for (std::size_t i = position + 1; i < log.size(); ++i)
        if (log[i].opcode() == log[position].opcode()) return false;
    return true;
}

Outcome download_outcome(const std::vector<LoggedCommand>& clean, std::size_t position, int nth) {
    if (clean[position].opcode() != 0x3B) return normal_end;   // readiness: results ignored
    if (nth == 1) return failure("[down_load]");                 // the header
    if (is_last_of(clean, position)) return failure("[store_data]");   // the commit
    return normal_end;                                           // a block: retried
}

Outcome upload_outcome(const std::vector<LoggedCommand>& clean, std::size_t position, int) {
    return clean[position].opcode() == 0xF1 ? failure("[up_load]") : normal_end;
}

Outcome disk_write_outcome(const std::vector<LoggedCommand>& clean, std::size_t position, int) {
    switch (clean[position].opcode()) {
    case 0x25: return failure("[disk_write]", "This media don't support.");
    case 0x2A: return failure("[disk_write]");
    default: return normal_end;
    }
}

Outcome disk_read_outcome(const std::vector<LoggedCommand>& clean, std::size_t position, int) {
    switch (clean[position].opcode()) {
    case 0x25: return failure("[disk_read]", "This media don't support.");
    case 0x28: return failure("[disk_read]");
    default: return normal_end;
    }
}

Outcome vector_outcome(const std::vector<LoggedCommand>& clean, std::size_t position, int nth) {
    if (clean[position].opcode() != 0x3B) return normal_end;
    return failure(nth == 1 ? "[vect_load]" : "[store_data]");
}

// Small transfers: a 64 KiB image above a 32 KiB vector area, in 4 KiB blocks.
std::vector<Job> jobs() {
    return {
        {"download", {"fw.bin", "/D", "/ID=4", "/S512K", "/STEP=10"}, "0:4", {}, "bus/orv7-4.mem",
         download_outcome},
        {"upload",
         {"out.s28", "out.bin", "/U", "/NA", "/ID=4", "/S512K", "/STEP=10", "/FB", "/ODC=0C"},
         "0:4",
         {"out.s28", "out.bin"},
         "",
         upload_outcome},
        {"disk write", {"fw.bin", "/KW", "/ID=5", "/S512K"}, "0:5", {}, "", disk_write_outcome},
        {"disk read", {"out.bin", "/KR1", "/NA", "/ID=5", "/S512K", "/STEP=10"}, "0:5", {"out.bin"}, "",
         disk_read_outcome},
        {"vector load", {"vec.s28", "/V", "/ID=4", "/STEP=10"}, "0:4", {}, "bus/orv7-4.vec", vector_outcome},
    };
}

const char* const base_table =
    "adapter 0 emulated bus\n"
    "target 0:4 orv7\n"
    "target 0:5 mo 128\n"
    "log 0 bus/commands.log\n";

// S-records of the top of the vector area: 0x3F00-0x3FFF.
std::string vector_file() {
    std::string file = std::string(64, 'V') + "\r\n";
    for (unsigned address = 0x3F00; address < 0x4000; address += 16) {
        char line[64];
        unsigned sum = 0x14 + (address >> 8) + (address & 0xFF);
        std::snprintf(line, sizeof line, "S214%06X", address);
        std::string record = line;
        for (int k = 0; k < 16; ++k) {
            std::snprintf(line, sizeof line, "%02X", unsigned(k));
            record += line;
            sum += unsigned(k);
        }
        std::snprintf(line, sizeof line, "%02X\r\n", ~sum & 0xFF);
        file += record + line;
    }
    return file;
}

// A fresh sandbox for one run of a job: inputs, old outputs, an empty bus.
void prepare(const Sandbox& box, const Job& job, const std::string& extra_table) {
    std::filesystem::remove_all(box.dir() / "bus");
    box.write_table(std::string(base_table) + extra_table);
    if (!box.exists("fw.bin")) make_image(box, "fw.bin", "--rom 0x10000 --odc 0xC000");
    if (!box.exists("vec.s28")) box.write("vec.s28", vector_file());
    // The device's memory holds the image an upload reads back; for the
    // other jobs it stays absent until a commit saves one.
    if (job.name == "upload") box.write("bus/orv7-4.mem", box.read("fw.bin").substr(64));
    for (const std::string& name : job.outputs) box.write(name, name.ends_with(".s28") ? old_srec : old_binary);
}

std::string describe(const RunResult& r) {
    return "status " + std::to_string(r.status) + (r.timed_out ? " (timed out)" : "") + "\n" +
           ScreenGrid(r.out).dump();
}

// The checks every cell makes.
void check_cell(const Sandbox& box, const Job& job, const RunResult& r, const Outcome& expected,
                bool escape) {
    const ScreenGrid grid(r.out);
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(r.terminal_restored);
    bool whole = false;
    if (escape) {
        EXPECT_EQ(r.status, 2) << describe(r);
        EXPECT_EQ(r.out.find(cross), std::string::npos) << "no end line after Esc";
        EXPECT_EQ(r.out.find(circle), std::string::npos) << "no end line after Esc";
    } else if (expected.normal) {
        whole = true;
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(grid.text_at(20, 20, 16), circle + " Normal end.") << describe(r);
    } else {
        EXPECT_EQ(r.status, 1) << describe(r);
        const std::string line = cross + " " + expected.tag + " " + expected.text;
        EXPECT_EQ(grid.text_at(20, 20, line.size()), line) << describe(r);
    }
    // Outputs: replaced only by a whole run, never left half-written.
    for (const std::string& name : job.outputs) {
        const std::string old = name.ends_with(".s28") ? old_srec : old_binary;
        if (whole) {
            EXPECT_NE(box.read(name), old) << name;
        } else {
            EXPECT_EQ(box.read(name), old) << name;
        }
    }
    EXPECT_TRUE(hidden_files(box.dir()).empty()) << hidden_files(box.dir()).front();
    if (!job.committed_file.empty()) {
        EXPECT_EQ(box.exists(job.committed_file), whole) << job.committed_file;
    }
}

class FaultMatrix : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FaultMatrix, EveryFaultAtEveryCommand) {
    const Job job = jobs()[GetParam()];
    Sandbox box;
    prepare(box, job, "");
    const RunResult clean_run = box.run_in_pty(job.words, {});
    ASSERT_EQ(clean_run.status, 0) << describe(clean_run);
    const std::vector<LoggedCommand> clean = read_command_log(box);
    ASSERT_FALSE(clean.empty());

    std::map<uint8_t, int> seen;
    int cells = 0;
    for (std::size_t position = 0; position < clean.size(); ++position) {
        const LoggedCommand& command = clean[position];
        const int nth = ++seen[command.opcode()];
        const Outcome expected = job.expected(clean, position, nth);
        for (const Fault& fault : faults) {
            char rule[160];
            std::snprintf(rule, sizeof rule, "fault %s 0x%02x %d %s\n", job.target.c_str(),
                          unsigned(command.opcode()), nth, fault.action.c_str());
            SCOPED_TRACE(job.name + ", command " + std::to_string(position + 1) + " (" + command.cdb +
                         "), " + fault.name);
            prepare(box, job, rule);
            const RunResult r = box.run_in_pty(job.words, {});
            check_cell(box, job, r, expected, false);
            ++cells;
        }
    }
    RecordProperty("cells", cells);
}

TEST_P(FaultMatrix, EscAtEveryKeyPoll) {
    const Job job = jobs()[GetParam()];
    Sandbox box;
    int polls = 0;
    for (;; ++polls) {
        // NUL bytes are polls without a key; the Esc lands on poll polls + 1.
        SCOPED_TRACE(job.name + ", Esc at poll " + std::to_string(polls + 1));
        prepare(box, job, "");
        const RunResult r = box.run(job.words, std::string(std::size_t(polls), '\0') + "\x1b");
        if (r.status == 0) break;   // the run had fewer polls
        check_cell(box, job, r, normal_end, true);
        ASSERT_LT(polls, 200) << "Esc never ignored";
        if (HasFatalFailure()) return;
    }
    EXPECT_GE(polls, 2) << "the mode mark's poll and at least one in the job";
    RecordProperty("cells", polls);
}

INSTANTIATE_TEST_SUITE_P(Jobs, FaultMatrix, ::testing::Range<std::size_t>(0, 5),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             std::string name = jobs()[info.param].name;
                             for (char& c : name)
                                 if (c == ' ') c = '_';
                             return name;
                         });

}  // namespace
}  // namespace orv7::test
