#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "emulated_bus.h"
#include "transfer_fixture.h"

namespace orv7::test {
namespace {

std::string s2_record(uint32_t address, const std::string& data16) {
    unsigned sum = 0x14 + ((address >> 16) & 0xFF) + ((address >> 8) & 0xFF) + (address & 0xFF);
    char head[16];
    std::snprintf(head, sizeof head, "S214%06X", address);
    std::string line = head;
    for (char c : data16) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", unsigned(uint8_t(c)));
        line += hex;
        sum += uint8_t(c);
    }
    char check[3];
    std::snprintf(check, sizeof check, "%02X", ~sum & 0xFF);
    return line + check + "\r\n";
}

// S-records for [from, to) of `data` (indexed by address).
std::string s2_records(const std::string& data, uint32_t from, uint32_t to) {
    std::string text;
    for (uint32_t a = from; a < to; a += 16) text += s2_record(a, data.substr(a, 16));
    return text;
}

TEST(VectorLoad, SRecordsBelow4000AreSentAfterTheHeaderAndCommitted) {
    Sandbox sb;
    sb.write_table(orv7_table());
    const std::string data = balanced_firmware(0x4100, 0, 21);
    sb.write("vec.S28", "S0030000FC\r\n" + s2_records(data, 0, 0x2000) + ":00000001FF\r\n" +
                            s2_records(data, 0x2000, 0x4100) + "S0030000FC\r\n");
    const RunResult r = sb.run({"vec.S28", "/V", "/TD", "/ID=4"});
    ASSERT_EQ(r.status, 0) << ScreenGrid(r.out).dump();

    // The device saved the records below 0x4000 into its vector area.
    EXPECT_EQ(sb.read("bus/orv7-4.vec"), data.substr(0, 0x4000));
    EXPECT_FALSE(sb.exists("bus/orv7-4.mem"));

    const auto writes = with_opcode(commands(sb), op_write_buffer);
    ASSERT_EQ(writes.size(), 1u + 0x4000 / 256 + 1);
    EXPECT_EQ(writes[0].field(3, 3), 0u);
    EXPECT_EQ(writes[0].field(6, 3), 64u);
    EXPECT_EQ(writes[1].field(3, 3), 64u);
    EXPECT_EQ(writes[1].field(6, 3), 256u);
    EXPECT_EQ(writes[writes.size() - 2].field(3, 3), 64u + 0x3F00);
    const auto& commit = writes.back();
    EXPECT_EQ(commit.field(2, 1), 0u);
    EXPECT_EQ(commit.field(6, 3), 0u);

    // The trace labels each line with the last format seen (the end line
    // blanks row 20 afterwards, so the labels are read from the output).
    // The lines after the record that completes the vector area are not
    // read: the device has saved the image.
    std::vector<std::string> labels;
    const std::string at_label = "\x1b[20;53H";
    for (std::size_t p = r.out.find(at_label); p != std::string::npos; p = r.out.find(at_label, p + 1))
        labels.push_back(r.out.substr(p + at_label.size(), 8));
    ASSERT_EQ(labels.size(), 1u + 0x200 + 1 + 0x200);
    EXPECT_EQ(labels.front(), "[      ]") << "an S0 line names no format";
    EXPECT_EQ(labels[1], "[S28   ]");
    EXPECT_EQ(labels[1 + 0x200], "[Intel ]");
    EXPECT_EQ(labels[2 + 0x200], "[S28   ]");
    EXPECT_EQ(labels.back(), "[S28   ]");
}

TEST(VectorLoad, BinaryPathSendsNoHeaderAndOnlyTheFirst8000Bytes) {
    Sandbox sb;
    sb.write_table(orv7_table());
    std::string file = "DOWNLOAD7777777777" + balanced_firmware(0x9000 - 18, 0, 8);
    sb.write("vec.bin", file);
    const RunResult r = sb.run({"vec.bin", "/V", "/IB", "/ID=4"});
    const auto writes = with_opcode(commands(sb), op_write_buffer);
    ASSERT_EQ(writes.size(), 0x8000u / 256);
    for (std::size_t i = 0; i < writes.size(); ++i) {
        EXPECT_EQ(writes[i].field(3, 3), 256 * i);
        EXPECT_EQ(writes[i].field(6, 3), 256u);
    }
    // No block reached the end of the image, so no closing command follows;
    // the vector load ends normally all the same.
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(end_line(r).find("Normal end."), std::string::npos) << end_line(r);
    EXPECT_FALSE(sb.exists("bus/orv7-4.vec"));
}

// A vector load with nothing to load (no S1/S2/S3 record below 0x4000, or a
// binary file with nothing after a header's 64 bytes) is no "Normal end.":
// code 19 after the readiness commands, and not even the header is sent.
TEST(VectorLoad, NothingToLoadEndsWith19BeforeTheHeader) {
    const std::string data = balanced_firmware(0x100, 0, 5);
    struct Case {
        const char* name;
        std::string file;
        std::vector<std::string> switches;
        std::string reason;
    };
    const std::string none_below = ": no S1, S2 or S3 record below 0x4000, where the vector area ends; nothing was loaded\n";
    const Case cases[] = {
        {"records at 0x8000 only", "S0030000FC\r\n" + s2_record(0x8000, data.substr(0, 16)) + "S804000000FB\r\n", {},
         "orv7dl: vec.S28" + none_below},
        {"a record at 0x4000, the first one out", s2_record(0x4000, data.substr(0, 16)), {}, "orv7dl: vec.S28" + none_below},
        {"an empty file", "", {}, "orv7dl: vec.S28" + none_below},
        {"a binary header alone", "DOWNLOAD7777777777" + std::string(46, ' '), {"/IB"},
         "orv7dl: vec.S28: 64 bytes, nothing after a 64-byte header; nothing was loaded\n"},
        {"an empty binary file", "", {"/IB"}, "orv7dl: vec.S28: 0 bytes, nothing after a 64-byte header; nothing was loaded\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sb;
        sb.write_table(orv7_table());
        sb.write("vec.S28", c.file);
        std::vector<std::string> words = {"vec.S28", "/V", "/ID=4", "--output=plain"};
        words.insert(words.end(), c.switches.begin(), c.switches.end());
        const RunResult r = sb.run_as_is(words);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("[vect_load] Source file definition is abnormal."), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Normal end."), std::string::npos) << r.out;
        EXPECT_EQ(r.err, c.reason);
        const auto log = commands(sb);
        EXPECT_FALSE(with_opcode(log, op_test_unit_ready).empty()) << "the readiness commands go first";
        if (c.switches.empty()) {
            EXPECT_TRUE(with_opcode(log, op_write_buffer).empty()) << "not even the header";
        }
        EXPECT_FALSE(sb.exists("bus/orv7-4.vec"));
    }
    // One record below 0x4000 is enough to load.
    Sandbox sb;
    sb.write_table(orv7_table());
    sb.write("vec.S28", s2_record(0x8000, data.substr(0, 16)) + s2_record(0x3FF0, data.substr(16, 16)));
    const RunResult r = sb.run_as_is({"vec.S28", "/V", "/ID=4", "--output=plain"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(with_opcode(commands(sb), op_write_buffer).size(), 3u) << "the header, the block, the commit";
}

TEST(VectorLoad, ReadinessWaitGivesUpAfter50PassesUnlessNoDevice) {
    {
        Sandbox sb;
        sb.write_table(orv7_table() + "fault 0:4 not-ready 1000\n");
        sb.write("vec.S28", s2_records(std::string(0x4000, '\0'), 0, 0x4000));
        const RunResult r = sb.run({"vec.S28", "/V", "/ID=4"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(end_line(r).find("[vect_load] Device don't connect."), std::string::npos) << end_line(r);
        EXPECT_EQ(with_opcode(commands(sb), op_test_unit_ready).size(), 200u);
        EXPECT_TRUE(with_opcode(commands(sb), op_write_buffer).empty());
    }
    {
        Sandbox sb;
        sb.write_table(orv7_table() + "fault 0:4 not-ready 1000\n");
        sb.write("vec.S28", s2_records(std::string(0x4000, '\x11'), 0, 0x4000));
        const RunResult r = sb.run({"vec.S28", "/VX", "/ID=4"});
        EXPECT_EQ(r.status, 0) << ScreenGrid(r.out).dump();
        // One test ends the wait; the device is readied with two more.
        EXPECT_EQ(with_opcode(commands(sb), op_test_unit_ready).size(), 3u);
        EXPECT_EQ(sb.read("bus/orv7-4.vec"), std::string(0x4000, '\x11'));
    }
}

}  // namespace
}  // namespace orv7::test
