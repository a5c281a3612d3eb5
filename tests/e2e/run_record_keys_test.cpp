// The run record says who, what and where: the station and the user, each
// file with the sha256 of the bytes the job read from it or put in place,
// the header of the image sent or written, and whether the device saved it.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulated_bus.h"
#include "support/bus_log.h"
#include "support/files.h"
#include "support/run.h"

namespace orv7::test {
namespace {

using nlohmann::json;

json record_of(const RunResult& r) {
    const json j = json::parse(r.out, nullptr, false);
    EXPECT_TRUE(j.is_object()) << r.out << r.err;
    return j.is_object() ? j : json::object();
}

// The sha256 of the first `bytes` bytes of a file, by coreutils.
std::string sha256_of(const Sandbox& sb, const std::string& name, uint64_t bytes) {
    const RunResult r = sb.run_script("head -c " + std::to_string(bytes) + " " + name + " | sha256sum");
    return r.out.substr(0, 64);
}

std::string station() {
    struct utsname names {};
    return ::uname(&names) == 0 ? names.nodename : "";
}

std::string user() {
    const struct passwd* p = ::getpwuid(::getuid());
    return p ? p->pw_name : "";
}

struct File {
    const char* role;
    const char* name;
    bool counted;   // bytes and sha256 given (read, or in place)
};

// Each job: its files as the record lists them, the header it names, and
// whether the device saved.  A file read whole has the sha256 of the file;
// a job that stops at the end of its image (the S-records' closing record
// stays unread) has that of the bytes it read.
TEST(RunRecordKeys, EachJobNamesItsFilesImageAndCommit) {
    struct Case {
        const char* name;
        std::vector<std::string> words;
        std::vector<File> files;
        const char* image_text;   // the header's text; nullptr: image null
        json committed;
        int status;
    };
    const Case cases[] = {
        {"binary download", {"fw.bin", "/D", "/ID=4"}, {{"input", "fw.bin", true}}, "DOWNLOAD1995.01.01 00/0001", true, 0},
        {"S-record download", {"fw.s28", "/D", "/IT", "/ID=4"}, {{"input", "fw.s28", true}}, "DOWNLOAD1995.01.01 00/0001",
         true, 0},
        {"disk write", {"fw.bin", "/KW", "/ID=5"}, {{"input", "fw.bin", true}}, "DOWNLOAD1995.01.01 00/0001", true, 0},
        {"disk write of S-records (to the memory, as a download)", {"fw.s28", "/KW", "/IT", "/ID=4"},
         {{"input", "fw.s28", true}}, "DOWNLOAD1995.01.01 00/0001", true, 0},
        {"vector load of S-records", {"vec.s28", "/V", "/ID=4"}, {{"input", "vec.s28", true}}, "DOWNLOAD", true, 0},
        {"upload, both outputs", {"up.s28", "up.bin", "/U", "/NAB", "/FB", "/H", "/ID=4"},
         {{"output", "up.s28", true}, {"output", "up.bin", true}}, "DOWNLOAD", nullptr, 0},
        {"disk read", {"area.bin", "/KR1", "/NAB", "/RC", "/ID=5"}, {{"output", "area.bin", true}}, "DOWNLOAD", nullptr, 0},
        {"a missing input", {"none.bin", "/D", "/ID=4"}, {{"input", "none.bin", false}}, nullptr, false, 1},
        {"an upload from a device that is not there", {"up2.s28", "/U", "/NAB", "/ID=6"}, {{"output", "up2.s28", false}},
         nullptr, nullptr, 1},
    };
    Sandbox sb;
    sb.write_table(emulated_table({"0:4 orv7 medium=128", "0:5 mo 128"}));
    make_image(sb, "fw.bin");
    make_image(sb, "fw.s28", "--format s2");
    make_image(sb, "vec.s28", "--format s1 --rom 0x4000 --vector 0");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> words = c.words;
        words.push_back("--output=json");
        const RunResult r = sb.run_as_is(words);
        const json j = record_of(r);
        EXPECT_EQ(j["status"], c.status) << r.err;
        EXPECT_EQ(j["host"], station());
        EXPECT_EQ(j["user"], user());
        ASSERT_TRUE(j["files"].is_array()) << j.dump();
        ASSERT_EQ(j["files"].size(), c.files.size()) << j["files"].dump();
        for (std::size_t i = 0; i < c.files.size(); ++i) {
            const json& f = j["files"][i];
            const File& want = c.files[i];
            EXPECT_EQ(f["role"], want.role);
            EXPECT_EQ(f["name"], want.name);
            EXPECT_EQ(f["path"], (sb.dir() / want.name).string());
            if (!want.counted) {
                EXPECT_TRUE(f["bytes"].is_null()) << f.dump();
                EXPECT_TRUE(f["sha256"].is_null()) << f.dump();
                continue;
            }
            ASSERT_TRUE(f["bytes"].is_number()) << f.dump();
            const uint64_t bytes = f["bytes"];
            const uint64_t size = read_text(sb.dir() / want.name).size();
            // An output is in place whole; an input is read up to its image's end.
            if (std::string(want.role) == "output" || !std::string(want.name).ends_with(".s28")) {
                EXPECT_EQ(bytes, size);
            } else {
                EXPECT_LT(bytes, size);
                EXPECT_GT(bytes, size - 64);
            }
            EXPECT_EQ(f["sha256"], sha256_of(sb, want.name, bytes));
        }
        if (c.image_text) {
            ASSERT_TRUE(j["image"].is_object()) << j.dump();
            EXPECT_TRUE(j["image"]["text"].get<std::string>().starts_with(c.image_text)) << j["image"].dump();
            for (const char* key : {"date", "oem_code", "code_id", "micro_length", "model"})
                EXPECT_TRUE(j["image"].contains(key)) << key;
        } else {
            EXPECT_TRUE(j["image"].is_null()) << j["image"].dump();
        }
        EXPECT_EQ(j["committed"], c.committed);
    }
}

// The image the record names is the header --inspect shows for that file.
TEST(RunRecordKeys, TheImageIsInspectsHeader) {
    Sandbox sb;
    sb.write_table(orv7_table());
    make_image(sb, "fw.bin");
    const json run = record_of(sb.run_as_is({"fw.bin", "/D", "/ID=4", "--output=json"}));
    const json inspected = record_of(sb.run_as_is({"--inspect", "fw.bin", "--output=json"}));
    EXPECT_EQ(run["image"], inspected["header"]);
    EXPECT_EQ(run["files"][0]["sha256"], inspected["sha256"]);
}

// The closing WRITE BUFFER refused: the device saved nothing, and the
// record says so, whatever the switches that ignore failures made of it.
TEST(RunRecordKeys, ARefusedCommitIsNoCommit) {
    Sandbox sb;
    sb.write_table(orv7_table());
    make_image(sb, "fw.bin");
    ASSERT_EQ(sb.run_as_is({"fw.bin", "/D", "/ID=4", "/STEP=40", "--output=json"}).status, 0);
    const std::size_t write_buffers = cdbs_of(read_command_log(sb), 0x3B).size();
    const std::string refuse_last = "fault 0:4 0x3b " + std::to_string(write_buffers) +
                                    " status=2 sense=70000500000000" "0A00000000240000000000\n";
    for (const char* ignore : {"", "/DX"}) {
        SCOPED_TRACE(ignore);
        Sandbox fresh;
        fresh.write_table(orv7_table(refuse_last));
        fresh.write("fw.bin", sb.read("fw.bin"));
        std::vector<std::string> words{"fw.bin", "/D", "/ID=4", "/STEP=40", "--output=json"};
        if (*ignore) words.push_back(ignore);
        const json j = record_of(fresh.run_as_is(words));
        if (!*ignore) {
            EXPECT_EQ(j["status"], 1) << j.dump();
        }
        EXPECT_EQ(j["committed"], false) << j.dump();
        EXPECT_EQ(j["files"][0]["bytes"], read_text(fresh.dir() / "fw.bin").size());
    }
}

}  // namespace
}  // namespace orv7::test
