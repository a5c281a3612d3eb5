// The production line: --list shows what answers on the bus, --output=json
// leaves one record of each run on standard output, and several runs, one
// per target, flash one bus side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulated_bus.h"
#include "e2e/background_run.h"
#include "support/bus_log.h"
#include "support/files.h"
#include "support/run.h"
#include "sense_checks.h"

namespace orv7::test {
namespace {

using nlohmann::json;

constexpr uint32_t firmware_size = 0x78000;   // the default image above the vector area

// Standard output holds exactly one JSON object on one line: the record.
json one_record(const RunResult& r) {
    EXPECT_FALSE(r.out.empty()) << r.err;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    json record = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(record.is_discarded()) << r.out;
    EXPECT_TRUE(record.is_object()) << r.out;
    return record.is_object() ? record : json::object();
}

// Every key of the record is there, whatever the run, and the record says
// the status the process ended with.
void expect_every_key(const json& record, int status) {
    for (const char* key : {"program", "version", "host", "user", "job", "adapter", "target", "backend", "inputs",
                            "outputs", "files", "image", "rom_size", "step_size", "bytes", "commands", "sums",
                            "committed", "verify", "retries", "reservation", "device", "lock", "status", "message",
                            "reason", "sense", "started", "seconds"})
        EXPECT_TRUE(record.contains(key)) << key << " in " << record.dump();
    EXPECT_EQ(record.value("program", ""), "orv7dl");
    EXPECT_EQ(record.value("version", ""), ORV7_PROJECT_VERSION);
    EXPECT_EQ(record.value("status", -1), status);
    EXPECT_TRUE(record["inputs"].is_array());
    EXPECT_TRUE(record["outputs"].is_array());
    // 2026-01-31T12:34:56Z
    const std::string started = record.value("started", "");
    EXPECT_EQ(started.size(), 20u) << started;
    EXPECT_EQ(started.back(), 'Z') << started;
    EXPECT_TRUE(record["seconds"].is_number());
    EXPECT_GE(record.value("seconds", -1.0), 0.0);
}

TEST(RunRecord, ANormalDownload) {
    Sandbox box;
    box.write_table(orv7_table());
    make_image(box, "fw.bin");
    const RunResult r = box.run_as_is({"fw.bin", "/D", "/ID=4", "--output=json"});
    EXPECT_EQ(r.status, 0) << r.err;
    const json record = one_record(r);
    expect_every_key(record, 0);
    EXPECT_EQ(record["job"], "download");
    EXPECT_EQ(record["adapter"], 0);
    EXPECT_EQ(record["target"], 4);
    EXPECT_EQ(record["backend"], "emulated");
    EXPECT_EQ(record["inputs"], json::array({"fw.bin"}));
    EXPECT_EQ(record["outputs"], json::array());
    EXPECT_EQ(record["rom_size"], 524288);
    EXPECT_EQ(record["step_size"], 256);
    // What went to the device: the header and the firmware, and every command the log holds.
    EXPECT_EQ(record["bytes"], 64 + firmware_size);
    EXPECT_EQ(record["commands"], read_command_log(box).size());
    EXPECT_TRUE(record["sums"].is_null());
    EXPECT_EQ(record["verify"], "off");
    EXPECT_EQ(record["message"], json({{"code", 0}, {"tag", nullptr}, {"text", "Normal end."}}));
    EXPECT_TRUE(record["sense"].is_null());
    EXPECT_EQ(orv7_memory(box, firmware_size), file_bytes(box, "fw.bin", 64, firmware_size));
}

TEST(RunRecord, AnUploadNamesItsOutputsAndSums) {
    Sandbox box;
    box.write_table(orv7_table());
    make_image(box, "fw.bin");
    box.write("bus/orv7-4.mem", box.read("fw.bin").substr(64));
    const RunResult r = box.run_as_is({"up.s28", "up.bin", "/U", "/NAB", "/FB", "/ID=4", "--output=json"});
    EXPECT_EQ(r.status, 0) << r.err;
    const json record = one_record(r);
    expect_every_key(record, 0);
    EXPECT_EQ(record["job"], "upload");
    EXPECT_EQ(record["inputs"], json::array());
    EXPECT_EQ(record["outputs"], json::array({"up.s28", "up.bin"}));
    ASSERT_TRUE(record["sums"].is_object()) << record.dump();
    for (const char* sum : {"odc", "total", "image"}) EXPECT_TRUE(record["sums"][sum].is_number_unsigned()) << sum;
    EXPECT_NE(record["sums"]["total"], 0);
    EXPECT_TRUE(box.exists("up.bin"));
}

// A CHECK CONDITION: the end line's code and tag, and the sense data as the
// device gave them, decoded.
TEST(RunRecord, ACheckConditionCarriesTheSenseDecoded) {
    Sandbox box;
    box.write_table(orv7_table(fault_line("fault 0:4 0x3b *", invalid_field)));
    make_image(box, "fw.bin");
    const RunResult r = box.run_as_is({"fw.bin", "/D", "/ID=4", "--output=json"});
    EXPECT_EQ(r.status, 1);
    const json record = one_record(r);
    expect_every_key(record, 1);
    EXPECT_EQ(record["message"], json({{"code", 28}, {"tag", "[down_load]"}, {"text", "SCSI command error."}}));
    ASSERT_TRUE(record["sense"].is_object()) << record.dump();
    EXPECT_EQ(record["sense"]["bytes"], sense_bytes(invalid_field));
    expect_check(record["sense"], invalid_field);
    EXPECT_EQ(record["sense"]["text"], "Illegal Request: Invalid field in cdb");
    // The line standard error has, whole.
    EXPECT_EQ(record["reason"], "orv7dl: target 4 of adapter 0: Illegal Request: Invalid field in cdb");
    EXPECT_EQ(r.err, record["reason"].get<std::string>() + "\n");
    EXPECT_EQ(record["bytes"], 0);   // the first WRITE BUFFER already failed
    EXPECT_GE(record["commands"].get<int>(), 1);
}

// Ways out without a job's end line: Esc, a word no job knows, an unknown
// option.  Each gets its record; the reason lines stay on standard error.
TEST(RunRecord, EscAndUsageErrorsGetARecordToo) {
    struct Case {
        const char* what;
        std::vector<std::string> words;
        std::string keys;
        int status;
        json job;
        json message;
    };
    const Case cases[] = {
        {"Esc", {"fw.bin", "/D", "/ID=4", "--keys=stdin"}, "\x1b", 2, "download",
         {{"code", nullptr}, {"tag", nullptr}, {"text", "stopped by the operator"}}},
        {"unknown switch", {"fw.bin", "/Q"}, "", 1, nullptr,
         {{"code", 6}, {"tag", "[option]"}, {"text", "Option switch is abnormal."}}},
        {"no job", {"fw.bin"}, "", 1, nullptr, nullptr},
        {"unknown option", {"fw.bin", "/D", "--frobnicate"}, "", 1, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        box.write_table(orv7_table());
        make_image(box, "fw.bin");
        std::vector<std::string> words = c.words;
        words.push_back("--output=json");
        const RunResult r = box.run_as_is(words, c.keys);
        EXPECT_EQ(r.status, c.status) << r.err;
        const json record = one_record(r);
        expect_every_key(record, c.status);
        EXPECT_EQ(record["job"], c.job);
        EXPECT_EQ(record["message"], c.message);
        EXPECT_TRUE(record["sense"].is_null());
        EXPECT_TRUE(record["outputs"].empty());
        if (c.status == 2) {
            EXPECT_FALSE(box.exists("bus/orv7-4.mem"));   // nothing committed
        }
        if (std::string(c.what) == "unknown option") {
            EXPECT_NE(r.err.find("--frobnicate"), std::string::npos) << r.err;
        }
        // A failure's record carries the line standard error begins with; Esc is no failure.
        if (c.status == 2) {
            EXPECT_TRUE(record["reason"].is_null()) << record.dump();
        } else if (!r.err.empty()) {
            EXPECT_EQ(record["reason"], r.err.substr(0, r.err.find('\n'))) << record.dump();
        }
    }
}

// --list: an ORV7 device, an MO drive with each medium, one of another
// size, one without a medium, and an id with nothing behind it.
TEST(List, EveryTargetOfTheTable) {
    Sandbox box;
    box.write_table(
        "adapter 0 emulated bus\n"
        "target 0:4 orv7\n"
        "target 0:1 mo 128\ntarget 0:2 mo 230\ntarget 0:3 mo 540\ntarget 0:5 mo 640\n"
        "target 0:6 mo none\ntarget 0:7 mo 1000x512\n"
        "log 0 bus/commands.log\n");
    const RunResult plain = box.run_as_is({"--list"});
    EXPECT_EQ(plain.status, 0) << plain.err;
    const std::vector<std::string> expected = {
        "adapter 0 target 4 (emulated): type 0x03 (processor), vendor \"ORV7EMU\", product \"ORV7\", revision \"1.0\", ready",
        "adapter 0 target 1 (emulated): type 0x07 (optical memory device), vendor \"ORV7EMU\", product \"MO DRIVE\", revision \"1.0\", ready, 248826 x 512 bytes, medium 128 MB",
        "adapter 0 target 2 (emulated): type 0x07 (optical memory device), vendor \"ORV7EMU\", product \"MO DRIVE\", revision \"1.0\", ready, 446325 x 512 bytes, medium 230 MB",
        "adapter 0 target 3 (emulated): type 0x07 (optical memory device), vendor \"ORV7EMU\", product \"MO DRIVE\", revision \"1.0\", ready, 1041500 x 512 bytes, medium 540 MB",
        "adapter 0 target 5 (emulated): type 0x07 (optical memory device), vendor \"ORV7EMU\", product \"MO DRIVE\", revision \"1.0\", ready, 310352 x 2048 bytes, medium 640 MB",
        "adapter 0 target 6 (emulated): type 0x07 (optical memory device), vendor \"ORV7EMU\", product \"MO DRIVE\", revision \"1.0\", not ready: Not Ready: Medium not present",
        "adapter 0 target 7 (emulated): type 0x07 (optical memory device), vendor \"ORV7EMU\", product \"MO DRIVE\", revision \"1.0\", ready, 1000 x 512 bytes, medium unknown",
    };
    // Under each target's line, the words that pin its device, ready to
    // paste (the emulated serial is the device's own, made at random).
    std::string want, got;
    for (const std::string& line : expected) want += line + "\n";
    const std::regex pin_line(R"(    pin: expect-type=0[37] expect-vendor=ORV7EMU expect-product=(ORV7|MO%20DRIVE) )"
                              R"(expect-serial=[0-9A-F]{16} expect-designator=3[0-9A-F]{15}; locked by its path alone)");
    std::size_t pins = 0;
    for (const std::string& line : lines_of(plain.out)) {
        if (!line.starts_with("    pin: ")) {
            got += line + "\n";
            continue;
        }
        EXPECT_TRUE(std::regex_match(line, pin_line)) << line;
        ++pins;
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(pins, expected.size());
    // Only the three probing commands went out.
    for (const LoggedCommand& c : read_command_log(box))
        EXPECT_TRUE(c.opcode() == 0x12 || c.opcode() == 0x00 || c.opcode() == 0x25) << c.cdb;
    EXPECT_FALSE(box.exists("bus/mo-1.img"));   // nothing was written

    const RunResult r = box.run_as_is({"--list", "--output=json"});
    EXPECT_EQ(r.status, 0) << r.err;
    const json list = json::parse(r.out, nullptr, false);
    ASSERT_TRUE(list.is_object()) << r.out;
    EXPECT_EQ(list["program"], "orv7dl");
    ASSERT_EQ(list["targets"].size(), 7u);
    const json& orv7 = list["targets"][0];
    EXPECT_EQ(orv7["target"], 4);
    EXPECT_EQ(orv7["type"], 3);
    EXPECT_EQ(orv7["product"], "ORV7");
    EXPECT_EQ(orv7["ready"], true);
    EXPECT_TRUE(orv7["capacity"].is_null());
    EXPECT_TRUE(orv7["in_use_by"].is_null());
    const char* media[] = {"128 MB", "230 MB", "540 MB", "640 MB"};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(list["targets"][1 + i]["medium"], media[i]);
    EXPECT_EQ(list["targets"][4]["capacity"], json({{"blocks", 310352}, {"block_length", 2048}}));
    EXPECT_EQ(list["targets"][5]["ready"], false);
    EXPECT_EQ(list["targets"][5]["not_ready"], "Not Ready: Medium not present");
    EXPECT_TRUE(list["targets"][5]["medium"].is_null());
    EXPECT_EQ(list["targets"][6]["medium"], "unknown");
}

// A device another initiator has reserved answers INQUIRY and refuses the
// rest with RESERVATION CONFLICT: listed as reserved, in words and in json;
// the listing itself reserves nothing.
TEST(List, ATargetAnotherInitiatorReserved) {
    Sandbox box;
    box.write_table("adapter 0 emulated bus\ntarget 0:4 orv7\ntarget 0:5 mo 128\n"
                    "fault 0:4 0x00 * status=0x18\nlog 0 bus/commands.log\n");
    const RunResult plain = box.run_as_is({"--list"});
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_NE(plain.out.find("adapter 0 target 4 (emulated): type 0x03 (processor), vendor \"ORV7EMU\", product "
                             "\"ORV7\", revision \"1.0\", reserved by another initiator\n"),
              std::string::npos)
        << plain.out;
    EXPECT_NE(plain.out.find("adapter 0 target 5 (emulated): type 0x07"), std::string::npos) << plain.out;
    const RunResult r = box.run_as_is({"--list", "--output=json"});
    EXPECT_EQ(r.status, 0) << r.err;
    const json list = json::parse(r.out, nullptr, false);
    ASSERT_TRUE(list.is_object()) << r.out;
    EXPECT_EQ(list["targets"][0]["reserved_by_other"], true);
    EXPECT_EQ(list["targets"][0]["ready"], false);
    EXPECT_EQ(list["targets"][1]["reserved_by_other"], false);
    for (const LoggedCommand& c : read_command_log(box))
        EXPECT_TRUE(c.opcode() != 0x16 && c.opcode() != 0x17) << c.cdb;
}

// A target another run holds is listed as in use by that process and hears
// nothing from the listing; the others are probed as usual.
TEST(List, ATargetAnotherRunHolds) {
    Sandbox box;
    box.write_table("adapter 0 emulated bus\ntarget 0:4 orv7\ntarget 0:5 mo 128\ndelay 0:4 2ms\nlog 0 bus/commands.log\n");
    make_image(box, "fw.bin");
    BackgroundRun download(box, {"fw.bin", "/D", "/ID=4"});
    ASSERT_TRUE(wait_for([&] { return log_shows(box, "0:4 3B"); }));
    const RunResult plain = box.run_as_is({"--list"});
    const RunResult json_list = box.run_as_is({"--list", "--output=json"});
    const RunResult& held = download.wait();
    EXPECT_EQ(held.status, 0) << "the download was disturbed";
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_TRUE(plain.out.starts_with("adapter 0 target 4 (emulated): in use by process ")) << plain.out;
    EXPECT_NE(plain.out.find("adapter 0 target 5 (emulated): type 0x07"), std::string::npos) << plain.out;
    const json list = json::parse(json_list.out, nullptr, false);
    ASSERT_TRUE(list.is_object()) << json_list.out;
    EXPECT_TRUE(list["targets"][0]["in_use_by"].is_number_integer()) << json_list.out;
    EXPECT_GT(list["targets"][0]["in_use_by"].get<long>(), 0);
    EXPECT_TRUE(list["targets"][0]["answers"].is_null());
    EXPECT_EQ(list["targets"][1]["medium"], "128 MB");
    // The download sends no INQUIRY: any in the log would be the listing's.
    for (const LoggedCommand& c : read_command_log(box)) {
        if (c.target == "0:4") {
            EXPECT_NE(c.opcode(), 0x12) << c.cdb;
        }
    }
}

// Two adapters naming one bus folder (here by two spellings) reach one
// device at target 4: the listing's own lock on it, taken for adapter 0,
// is never another run's, and the second line says which target it is.
// A target of that bus that only the second adapter names is probed.
TEST(List, TwoAdaptersNamingOneBusFolderShowTheSameDevice) {
    Sandbox box;
    box.write_table("adapter 0 emulated bus\ntarget 0:4 orv7\n"
                    "adapter 1 emulated ./bus/../bus\ntarget 1:4 orv7\ntarget 1:5 mo 128\n");
    const RunResult plain = box.run_as_is({"--list"});
    EXPECT_EQ(plain.status, 0) << plain.err;
    std::vector<std::string> got;
    for (const std::string& line : lines_of(plain.out))
        if (!line.starts_with("    pin: ")) got.push_back(line);
    ASSERT_EQ(got.size(), 3u) << plain.out;
    EXPECT_TRUE(got[0].starts_with("adapter 0 target 4 (emulated): type 0x03 (processor)")) << got[0];
    EXPECT_EQ(got[1], "adapter 1 target 4 (emulated): the same device as adapter 0 target 4");
    EXPECT_TRUE(got[2].starts_with("adapter 1 target 5 (emulated): type 0x07")) << got[2];
    EXPECT_EQ(plain.out.find("in use by"), std::string::npos) << plain.out;

    const RunResult r = box.run_as_is({"--list", "--output=json"});
    EXPECT_EQ(r.status, 0) << r.err;
    const json list = json::parse(r.out, nullptr, false);
    ASSERT_TRUE(list.is_object()) << r.out;
    ASSERT_EQ(list["targets"].size(), 3u);
    EXPECT_TRUE(list["targets"][0]["same_device_as"].is_null());
    EXPECT_EQ(list["targets"][1]["same_device_as"], json({{"adapter", 0}, {"target", 4}}));
    EXPECT_TRUE(list["targets"][1]["in_use_by"].is_null()) << r.out;
    EXPECT_TRUE(list["targets"][1]["answers"].is_null());
    EXPECT_EQ(list["targets"][2]["medium"], "128 MB");
}

TEST(List, WithoutATableTheUsualEnd) {
    Sandbox box;
    const RunResult r = box.run_as_is({"--list"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("ASPI manager not found."), std::string::npos) << r.out;
}

// Seven devices on one bus, seven runs at once as a line controller starts
// them, each leaving its record; every device holds its own image.
TEST(ProductionLine, SevenTargetsFlashedAtOnce) {
    Sandbox box;
    std::string table = "adapter 0 emulated bus\nlog 0 bus/commands.log\n";
    for (int id = 1; id <= 7; ++id) {
        table += "target 0:" + std::to_string(id) + " orv7\ndelay 0:" + std::to_string(id) + " 1ms\n";
        make_image(box, "fw" + std::to_string(id) + ".bin", "--seed " + std::to_string(id));
    }
    box.write_table(table);
    const RunResult r = box.run_script(
        "mkdir -p records && seq 1 7 | xargs -P 7 -I{} sh -c "
        "'\"$ORV7DL\" fw{}.bin /D /ID={} --output=json > records/{}.json'; "
        "cat records/*.json",
        {}, std::chrono::seconds(120));
    EXPECT_EQ(r.status, 0) << r.err;
    int records = 0;
    std::map<int, long> commands;   // per target, as its record counts them
    std::size_t start = 0;
    while (start < r.out.size()) {
        const std::size_t end = r.out.find('\n', start);
        const json record = json::parse(r.out.substr(start, end - start), nullptr, false);
        ASSERT_TRUE(record.is_object()) << r.out;
        EXPECT_EQ(record["status"], 0) << record.dump();
        EXPECT_EQ(record["inputs"][0], "fw" + std::to_string(record["target"].get<int>()) + ".bin");
        commands[record["target"].get<int>()] = record["commands"].get<long>();
        ++records;
        start = end + 1;
    }
    EXPECT_EQ(records, 7);
    for (int id = 1; id <= 7; ++id) {
        const std::string t = std::to_string(id);
        EXPECT_EQ(orv7_memory(box, firmware_size, t),
                  file_bytes(box, "fw" + t + ".bin", 64, firmware_size))
            << "target " << t;
    }
    // The shared command log holds every command of every run, whole lines only.
    // The shared command log holds every command of every run as a whole
    // line: per target as many as its record counts, each one good.
    const std::vector<LoggedCommand> log = read_command_log(box);
    for (int id = 1; id <= 7; ++id) {
        const std::string target = "0:" + std::to_string(id);
        const auto n = std::count_if(log.begin(), log.end(), [&](const LoggedCommand& c) { return c.target == target; });
        EXPECT_EQ(n, commands[id]) << target;
    }
    for (const LoggedCommand& c : log) EXPECT_EQ(c.outcome, "good") << c.target << " " << c.cdb;
}

}  // namespace
}  // namespace orv7::test
