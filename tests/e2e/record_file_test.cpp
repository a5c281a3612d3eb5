// --record=FILE: the run record appended to a file on the station, one JSON
// line a run, whatever the output mode and however the run ends (ending
// signals and a full disk included); a file that could let someone else
// read, cut or steer the records refuses the run before any command.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/bus_log.h"
#include "support/files.h"
#include "support/other_user.h"
#include "support/run.h"

namespace orv7::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* slow_table = "adapter 0 emulated bus\ntarget 0:4 orv7\ndelay 0:4 5ms\nlog 0 bus/commands.log\n";

// The records in a --record file, one a line; a line that is no JSON fails.
std::vector<json> records_in(const std::string& text) {
    std::vector<json> out;
    for (const std::string& line : lines_of(text)) {
        const json j = json::parse(line, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << "not a JSON line: " << line;
        out.push_back(j);
    }
    if (!text.empty()) {
        EXPECT_EQ(text.back(), '\n') << "the last record is cut short";
    }
    return out;
}

// A file the record may not go to refuses the run at its start: nothing is
// sent (no command logged), the file is as it was, and standard error names
// it and says why.
TEST(RecordFile, AnUnusableFileRefusesTheRunBeforeAnyCommand) {
    struct Case {
        const char* name;
        bool needs_root;
        std::function<void(const Sandbox&)> plant;   // makes what stands at rec.json
        const char* record;                            // the --record word
        const char* why;
    };
    const Case cases[] = {
        {"a second link", false,
         [](const Sandbox& sb) {
             sb.write("rec.json", "{}\n");
             fs::create_hard_link(sb.dir() / "rec.json", sb.dir() / "elsewhere.json");
         },
         "rec.json", "more than one link"},
        {"another user's file", true,
         [](const Sandbox& sb) {
             sb.write("rec.json", "{}\n");
             ASSERT_EQ(::chown((sb.dir() / "rec.json").c_str(), other_user, other_group), 0);
         },
         "rec.json", "belongs to nobody: the record file must be the runner's or root's"},
        {"a folder", false, [](const Sandbox& sb) { fs::create_directory(sb.dir() / "rec.json"); }, "rec.json",
         "is a folder"},
        {"a FIFO", false, [](const Sandbox& sb) { ASSERT_EQ(::mkfifo((sb.dir() / "rec.json").c_str(), 0644), 0); },
         "rec.json", "not a regular file"},
        {"a missing folder", false, [](const Sandbox&) {}, "no/such/rec.json", "No such file or directory"},
        {"a folder on the way that others may write", false,
         [](const Sandbox& sb) {
             fs::create_directory(sb.dir() / "open");
             fs::permissions(sb.dir() / "open", fs::perms(0777));
         },
         "open/rec.json", "writable by others and not sticky"},
        {"a folder on the way that another user owns", true,
         [](const Sandbox& sb) {
             fs::create_directory(sb.dir() / "theirs");
             ASSERT_EQ(::chown((sb.dir() / "theirs").c_str(), other_user, other_group), 0);
         },
         "theirs/rec.json", "only root"},
        {"another user's link in a shared sticky folder", true,
         [](const Sandbox& sb) {
             fs::create_directory(sb.dir() / "shared");
             fs::permissions(sb.dir() / "shared", fs::perms(01777));
             sb.write("victim.json", "{}\n");
             fs::create_symlink(sb.dir() / "victim.json", sb.dir() / "shared/rec.json");
             ASSERT_EQ(::lchown((sb.dir() / "shared/rec.json").c_str(), other_user, other_group), 0);
         },
         "shared/rec.json", "link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && !root()) continue;
        Sandbox sb;
        sb.write_table(slow_table);
        c.plant(sb);
        const Snapshot before = snapshot(sb.dir() / "rec.json"), victim = snapshot(sb.dir() / "victim.json");
        const RunResult r = sb.run_as_is({"out.s28", "/U", "/NA", "/ID=4", "--output=json", std::string("--record=") + c.record});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.record), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
        EXPECT_TRUE(read_command_log(sb).empty()) << "a command was sent";
        EXPECT_EQ(snapshot(sb.dir() / "rec.json"), before);
        EXPECT_EQ(snapshot(sb.dir() / "victim.json"), victim);
        // The standard-output record says the same.
        const json j = json::parse(r.out, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << r.out;
        EXPECT_EQ(j["status"], 1);
        EXPECT_NE(j["reason"].get<std::string>().find(c.why), std::string::npos) << j.dump();
    }
}

// A new file is made 0644 whatever the umask (the line's tools read it), and
// every run appends one line to it, the same record that --output=json
// writes; the other modes keep their own output.
TEST(RecordFile, EachRunAppendsItsRecordAsOneLine) {
    Sandbox sb;
    sb.write_table("adapter 0 emulated bus\ntarget 0:4 orv7\n");
    const RunResult json_run =
        sb.run_script("umask 077; \"$ORV7DL\" out.s28 /U /NA /ID=4 --output=json --record=rec.json");
    ASSERT_EQ(json_run.status, 0) << json_run.err;
    struct stat st {};
    ASSERT_EQ(::stat((sb.dir() / "rec.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    const RunResult plain = sb.run_as_is({"out.s28", "/U", "/NA", "/ID=4", "--output=plain", "--record=rec.json"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_NE(plain.out.find("Normal end."), std::string::npos) << plain.out;
    // A link is followed where the protected-link rule would follow it.
    fs::create_symlink("rec.json", sb.dir() / "current.json");
    const RunResult linked = sb.run_as_is({"out.s28", "/U", "/NA", "/ID=4", "--output=plain", "--record=current.json"});
    ASSERT_EQ(linked.status, 0) << linked.err;
    // A refused word ends the run, and its record is kept too.
    const RunResult refused = sb.run_as_is({"out.s28", "/U", "--record=rec.json", "--no-such-option"});
    EXPECT_EQ(refused.status, 1);
    const std::vector<json> records = records_in(sb.read("rec.json"));
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0], json::parse(json_run.out));
    for (std::size_t i : {1, 2}) {
        EXPECT_EQ(records[i]["status"], 0);
        EXPECT_EQ(records[i]["job"], "upload");
    }
    EXPECT_EQ(records[3]["status"], 1);
    EXPECT_NE(records[3]["reason"].get<std::string>().find("--no-such-option"), std::string::npos);
}

// A small file system of its own, mounted for the test and removed after it.
class SmallDisk {
public:
    explicit SmallDisk(const fs::path& at) : at_(at) {
        fs::create_directory(at_);
        mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=64k") == 0;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }

private:
    fs::path at_;
    bool mounted_ = false;
};

// How a run ends and what its --record file keeps then: the signals a
// dropped session sends (SIGTERM from GNU parallel, SIGHUP from the
// terminal) at the points that matter for the device (before its commit,
// during the read-back after it), and a disk that is full at the end.  The
// record is whole or not there at all, says whether the device saved (and
// the device's memory agrees), and a record lost makes the run a failure.
TEST(RecordFile, EveryEndLeavesAWholeRecordOrSaysItCouldNot) {
    const std::vector<std::string> upload{"out.s28", "/U", "/NA", "/ID=4", "/STEP=10"};
    const std::vector<std::string> download{"fw.bin", "/D", "/ID=4", "/STEP=40", "--verify"};
    struct Case {
        const char* name;
        std::vector<std::string> words;
        const char* after;   // the command (its CDB's first byte) logged before the signal
        int signal;          // 0: none
        bool full_disk;      // the record's file system is full at the end
        int status;          // what the shell sees
        bool kept;           // the file holds the record
        json committed;      // the record's, and whether the device's memory holds the image
        const char* verify;
    };
    const Case cases[] = {
        {"SIGTERM", upload, "", SIGTERM, false, 128 + SIGTERM, true, nullptr, "off"},
        {"SIGHUP", upload, "", SIGHUP, false, 128 + SIGHUP, true, nullptr, "off"},
        {"SIGTERM before the commit", download, "3B", SIGTERM, false, 128 + SIGTERM, true, false, "off"},
        {"SIGTERM during the read-back", download, "F1", SIGTERM, false, 128 + SIGTERM, true, true, "interrupted"},
        {"SIGHUP during the read-back", download, "F1", SIGHUP, false, 128 + SIGHUP, true, true, "interrupted"},
        {"full disk", upload, "", 0, true, 1, false, nullptr, "off"},
        {"full disk, SIGTERM", upload, "", SIGTERM, true, 128 + SIGTERM, false, nullptr, "off"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.full_disk && !root()) continue;
        Sandbox sb;
        sb.write_table("adapter 0 emulated bus\ntarget 0:4 orv7\ndelay 0:4 20ms\nlog 0 bus/commands.log\n");
        make_image(sb, "fw.bin");
        SmallDisk disk(sb.dir() / "station");
        if (c.full_disk) {
            ASSERT_TRUE(disk.mounted());
        }
        const std::string record = c.full_disk ? "station/rec.json" : "rec.json";
        std::string script = "\"$ORV7DL\"";
        for (const std::string& w : c.words) script += " " + w;
        script += " --output=plain --record=" + record + " > out.txt 2> err.txt & pid=$!; ";
        // The file is open (and judged) from the start; the disk fills behind it.
        script += "until grep -q '^0:4 " + std::string(c.after) + "' bus/commands.log 2>/dev/null; do sleep 0.01; done; ";
        if (c.full_disk) script += "cat /dev/zero > station/filler 2>/dev/null; ";
        if (c.signal) script += "kill -" + std::to_string(c.signal) + " $pid; ";
        script += "wait $pid; echo \"exit=$?\"";
        const RunResult r = sb.run_script(script);
        EXPECT_NE(r.out.find("exit=" + std::to_string(c.status) + "\n"), std::string::npos) << r.out << sb.read("err.txt");
        if (c.committed.is_boolean()) {
            const std::string image = sb.read("fw.bin").substr(64);
            EXPECT_EQ(file_bytes(sb, "bus/orv7-4.mem", 0, image.size()) == image, c.committed.get<bool>());
        }
        const std::string kept = sb.read(record);
        const std::vector<json> records = records_in(kept);
        if (!c.kept) {
            EXPECT_TRUE(kept.empty()) << kept;
            if (!c.signal) {
                EXPECT_NE(sb.read("err.txt").find("orv7dl: record " + record + ": No space left on device"),
                          std::string::npos)
                    << sb.read("err.txt");
            }
            continue;
        }
        ASSERT_EQ(records.size(), 1u) << kept;
        const json& j = records[0];
        EXPECT_EQ(j["status"], c.status);
        EXPECT_EQ(j["committed"], c.committed);
        EXPECT_EQ(j["verify"], c.verify);
        EXPECT_EQ(j["message"]["text"], "ended by signal " + std::to_string(c.signal) + " (SIG" +
                                            sigabbrev_np(c.signal) + ")");
        // The screen's side went on as without the option: plain lines, the last one the signal's.
        EXPECT_NE(sb.read("out.txt").find("ended by signal"), std::string::npos);
    }
}

}  // namespace
}  // namespace orv7::test
