// A target line may pin what must answer there (expect-type=, expect-vendor=,
// expect-product=, expect-serial=, expect-designator=): a device that
// answers otherwise is refused before any command of the job reaches it,
// with one line saying what it answered and what the table expects.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "emulated_bus.h"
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
        // The requests the job made never reached the device.
        const std::vector<LoggedCommand> log = commands(sb);
        for (const LoggedCommand& command : log) EXPECT_EQ(command.outcome, "request=82") << command.cdb;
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

}  // namespace
}  // namespace orv7::test
