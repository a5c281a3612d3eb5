// A target line may pin what must answer there (expect-type=, expect-vendor=,
// expect-product=, expect-serial=, expect-designator=): a device that
// answers otherwise is refused before any command of the job reaches it,
// with one line saying what it answered and what the table expects.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/background_run.h"
#include "emulated_bus.h"
#include "support/files.h"
#include "transfer_fixture.h"

namespace orv7::test {
namespace {

TEST(PinnedTargets, ADeviceOtherThanThePinnedOneGetsNoJobCommand) {
    struct Case {
        const char* name;
        std::vector<std::string> targets;
        std::vector<std::string> words;
        const char* answered;   // in the refusal line
        const char* expected;   // in the refusal line
    };
    const std::vector<Case> cases = {
        {"an MO drive where an ORV7 is pinned", {"0:4 orv7", "0:5 mo 128 expect-type=03 expect-product=ORV7"},
         {"fw.bin", "/D", "/ID=5"}, "it answers as expect-type=07 expect-vendor=ORV7EMU expect-product=MO%20DRIVE",
         "the table expects expect-type=03 expect-product=ORV7"},
        {"a wrong serial", {"0:4 orv7 serial=SN-1 expect-serial=SN-2"}, {"fw.bin", "/D", "/ID=4"},
         "expect-serial=SN-1", "the table expects expect-serial=SN-2"},
        {"a serial pinned where the device gives none", {"0:4 orv7 scsi2 expect-serial=SN*"}, {"fw.bin", "/D", "/ID=4"},
         "(no serial)", "the table expects expect-serial=SN*"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sb;
        std::string table = "adapter 0 emulated bus\n";
        for (const std::string& target : c.targets) table += "target " + target + "\n";
        sb.write_table(table + "log 0 bus/commands.log\n");
        make_image(sb, "fw.bin", "--seed 31");
        const RunResult r = sb.run(c.words);
        EXPECT_EQ(r.status, 1) << r.err;
        std::string refusal;
        for (std::size_t at = 0, end; at < r.err.size(); at = end + 1) {
            end = r.err.find('\n', at);
            if (end == std::string::npos) end = r.err.size();
            const std::string l = r.err.substr(at, end - at);
            if (l.find("refused") != std::string::npos) refusal = l;
        }
        EXPECT_NE(refusal.find(c.answered), std::string::npos) << r.err;
        EXPECT_NE(refusal.find(c.expected), std::string::npos) << r.err;
        // One line says why; the run ends at once, as for a target in use (code 25).
        EXPECT_NE(refusal.find("target 0:"), std::string::npos) << r.err;
        EXPECT_NE(refusal.find("no job command was sent to it"), std::string::npos) << r.err;
        EXPECT_NE(r.out.find("Device don't connect."), std::string::npos) << r.out;
        // Not one request of the job went to the device.
        EXPECT_TRUE(commands(sb).empty());
        EXPECT_FALSE(sb.exists("bus/orv7-4.mem")) << "the device's memory was never written";
    }
}

TEST(PinnedTargets, PinsThatHoldLetTheJobRun) {
    Sandbox sb;
    sb.write_table(emulated_table(
        {"0:4 orv7 serial=SN-1 expect-type=03 expect-vendor=ORV7* expect-product=ORV7 expect-serial=SN-1"}));
    make_image(sb, "fw.bin", "--seed 31");
    const RunResult r = sb.run({"fw.bin", "/D", "/ID=4"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(sb.exists("bus/orv7-4.mem"));
}

// --list gives each device's identity as the words that pin it, and how a
// run keeps it to itself; a device with no VPD pages ("scsi2") has the
// standard fields alone, works, and is locked by its path alone.  The run
// record's `device` is the same identity.
TEST(PinnedTargets, ListAndRecordGiveTheIdentityAndTheLock) {
    Sandbox sb;
    sb.write_table(emulated_table({"0:4 orv7 serial=SN-4", "0:3 orv7 scsi2"}));
    const RunResult plain = sb.run_as_is({"--list"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    const std::vector<std::string> lines = lines_of(plain.out);
    ASSERT_EQ(lines.size(), 4u) << plain.out;
    EXPECT_TRUE(lines[1].starts_with("    pin: expect-type=03 expect-vendor=ORV7EMU expect-product=ORV7 "
                                     "expect-serial=SN-4 expect-designator=3"))
        << lines[1];
    EXPECT_EQ(lines[3], "    pin: expect-type=03 expect-vendor=ORV7EMU expect-product=ORV7; locked by its path alone");

    const RunResult json = sb.run_as_is({"--list", "--output=json"});
    ASSERT_EQ(json.status, 0) << json.err;
    const auto list = nlohmann::json::parse(json.out);
    ASSERT_EQ(list["targets"].size(), 2u);
    const auto& serialled = list["targets"][0];
    EXPECT_EQ(serialled["identity"]["serial"], "SN-4");
    EXPECT_EQ(serialled["identity"]["vendor"], "ORV7EMU");
    EXPECT_EQ(serialled["identity"]["type"], 3);
    EXPECT_EQ(serialled["vendor"], "ORV7EMU") << "the keys of before stay";
    const auto& old = list["targets"][1];
    EXPECT_TRUE(old["identity"]["serial"].is_null());
    EXPECT_TRUE(old["identity"]["designator"].is_null());
    EXPECT_EQ(old["identity"]["revision"], "1.0");
    EXPECT_EQ(old["pin"], "expect-type=03 expect-vendor=ORV7EMU expect-product=ORV7");
    EXPECT_EQ(old["lock"], "path");
    EXPECT_TRUE(old["device_lock"].is_null());

    // The pin words --list printed, pasted onto the line, hold.
    const std::string pin = serialled["pin"];
    sb.write_table(emulated_table({"0:4 orv7 serial=SN-4 " + pin, "0:3 orv7 scsi2 " + std::string(old["pin"])}));
    make_image(sb, "fw.bin", "--seed 31");
    for (const char* id : {"/ID=4", "/ID=3"}) {
        SCOPED_TRACE(id);
        const RunResult r = sb.run_as_is({"fw.bin", "/D", id, "--output=json"});
        EXPECT_EQ(r.status, 0) << r.err;
        const auto record = nlohmann::json::parse(r.out);
        EXPECT_EQ(record["device"]["product"], "ORV7");
        EXPECT_EQ(record["lock"], "path");
        if (std::string(id) == "/ID=4") {
            EXPECT_EQ(record["device"]["serial"], "SN-4");
            EXPECT_EQ(record["device"]["designator"], serialled["identity"]["designator"]);
        } else {
            EXPECT_TRUE(record["device"]["serial"].is_null());
        }
    }
    // A run with no job has no device.
    const RunResult none = sb.run_as_is({"fw.bin", "/D", "/ID=9", "--output=json"});
    EXPECT_TRUE(nlohmann::json::parse(none.out)["device"].is_null()) << none.out;
}

// Two tables naming one bus folder by two paths: one device, one run.
TEST(PinnedTargets, TwoPathsToOneEmulatedDeviceAreOneRunAtATime) {
    Sandbox sb;
    sb.write_table(emulated_table({"0:4 orv7"}, "delay 0:4 20ms\n"));
    sb.write("other.conf", "adapter 0 emulated ./bus/../bus\ntarget 0:4 orv7\n");
    make_image(sb, "fw.bin", "--seed 31");
    BackgroundRun first(sb, {"fw.bin", "/D", "/ID=4"});
    ASSERT_TRUE(wait_for([&] { return log_shows(sb, "0:4 3B"); })) << "the first run never got going";
    const RunResult second = sb.run({"--table=other.conf", "fw.bin", "/D", "/ID=4"});
    EXPECT_NE(second.err.find("is in use by process"), std::string::npos) << second.err;
    EXPECT_EQ(first.wait().status, 0);
}

}  // namespace
}  // namespace orv7::test
