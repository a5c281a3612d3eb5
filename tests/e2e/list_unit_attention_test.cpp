// --list and a unit attention: after power on or a bus reset a device
// answers its first TEST UNIT READY with UNIT ATTENTION.  That is news, not
// the device's state: the listing asks again (up to three times) and shows
// what the device then says.
#include <gtest/gtest.h>

#include <string>

#include "support/bus_log.h"
#include "support/run.h"

namespace orv7::test {
namespace {

// 06/29/00: power on, reset, or bus device reset occurred.
const std::string unit_attention = "status=2 sense=700006000000000A00000000290000000000";

struct Case {
    int target;
    const char* faults;      // the target's fault lines: %T its id, %U the unit attention
    const char* medium;      // the mo drive's medium
    const char* listed;      // what the listing says after the product
    int test_unit_ready;     // how many it sends
};

std::string expand(std::string text, int target) {
    for (std::size_t at; (at = text.find("%T")) != std::string::npos;) text.replace(at, 2, std::to_string(target));
    for (std::size_t at; (at = text.find("%U")) != std::string::npos;) text.replace(at, 2, unit_attention);
    return text;
}

TEST(List, AUnitAttentionIsAskedAgain) {
    const Case cases[] = {
        {1, "fault 0:%T 0x00 1 %U\n", "128", "ready, 248826 x 512 bytes, medium 128 MB", 2},
        // After the news the device's own state: no medium.
        {2, "fault 0:%T 0x00 1 %U\n", "none", "not ready: Not Ready: Medium not present", 2},
        // Three retries are enough for three in a row.
        {3, "fault 0:%T 0x00 1 %U\nfault 0:%T 0x00 2 %U\nfault 0:%T 0x00 3 %U\n", "640",
         "ready, 310352 x 2048 bytes, medium 640 MB", 4},
        // A device that never stops telling it is shown as it answers, after
        // four questions, not asked forever.
        {4, "fault 0:%T 0x00 * %U\n", "128", "not ready: Unit Attention: Power on, reset, or bus device reset occurred",
         4},
        // Any other answer is the state: asked once.
        {5, "fault 0:%T not-ready 1\n", "128", "not ready: Not Ready: ", 1},
    };
    std::string table = "adapter 0 emulated bus\nlog 0 bus/commands.log\n";
    for (const Case& c : cases) {
        table += expand("target 0:%T mo ", c.target) + c.medium + "\n" + expand(c.faults, c.target);
    }
    Sandbox box;
    box.write_table(table);
    const RunResult r = box.run_as_is({"--list"});
    ASSERT_EQ(r.status, 0) << r.err << table;

    const auto log = read_command_log(box);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const std::string prefix = "adapter 0 target " + std::to_string(c.target) + " (emulated): ";
        const std::size_t line_at = r.out.find(prefix);
        ASSERT_NE(line_at, std::string::npos) << r.out;
        const std::string line = r.out.substr(line_at, r.out.find('\n', line_at) - line_at);
        EXPECT_NE(line.find(std::string("revision \"1.0\", ") + c.listed), std::string::npos) << line;
        int sent = 0;
        for (const LoggedCommand& cmd : log)
            if (cmd.target == "0:" + std::to_string(c.target) && cmd.opcode() == 0x00) ++sent;
        EXPECT_EQ(sent, c.test_unit_ready);
    }
}

}  // namespace
}  // namespace orv7::test
