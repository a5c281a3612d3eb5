// The device commands: request block layout, CDB bytes and data allocation
// lengths, read back from the command log of an emulated adapter.
#include <functional>

#include "scsi/aspi.h"
#include "scsi/commands.h"
#include "scsi_bus_fixture.h"

namespace orv7::test {
namespace {

using namespace orv7::scsi;

TEST(ScsiRequest, LayoutOfTheBlock) {
    struct Case {
        uint16_t device;
        std::size_t n;
        uint32_t length;
        uint8_t adapter;
        uint8_t target;
        std::size_t size;
    };
    for (const Case& c : {Case{4, 6, 0, 0, 4, 325}, Case{7, 10, 0x01020304, 0, 7, 329},
                          Case{0x14, 10, 512, 1, 0x14, 329}, Case{0xF3, 6, 1, 0x0F, 0xF3, 325}}) {
        hosts::RequestBlock srb = make_request(c.device, c.n, c.length);
        EXPECT_EQ(srb.bytes[0x00], 2);
        EXPECT_EQ(srb.bytes[0x01], 0);
        EXPECT_EQ(srb.bytes[0x02], c.adapter);
        EXPECT_EQ(srb.bytes[0x03], 0);
        EXPECT_EQ(srb.bytes[0x08], c.target);
        EXPECT_EQ(srb.bytes[0x09], 0);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(srb.bytes[0x0A + i], uint8_t(c.length >> (8 * i))) << "little-endian length";
        EXPECT_EQ(srb.bytes[0x0E], 255);
        EXPECT_EQ(srb.bytes[0x17], c.n);
        for (std::size_t i : {0x04, 0x05, 0x06, 0x07, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x18, 0x19, 0x1A,
                              0x1B, 0x1C, 0x1D})
            EXPECT_EQ(srb.bytes[i], 0) << "offset " << i;
        for (std::size_t i = 0x1E; i < srb.bytes.size(); ++i) EXPECT_EQ(srb.bytes[i], 0) << "offset " << i;
        EXPECT_EQ(srb.size(), c.size);
    }
}

class CommandBytes : public BusTest {};

TEST_F(CommandBytes, EveryCommandSendsItsCdbAndAllocation) {
    use_table("adapter 0 emulated bus\n"
              "target 0:4 orv7\n"
              "log 0 bus/commands.log\n");
    struct Case {
        const char* name;
        std::function<uint16_t()> send;
        const char* cdb;
        const char* direction;
        uint32_t length;
    };
    const Case cases[] = {
        {"test_unit_ready", [&] { return test_unit_ready(aspi, 4); }, "000000000000", "none", 0},
        {"request_sense", [&] { return request_sense(aspi, 4); }, "03000000FF00", "in", 255},
        // Only the low 5 bits of the address's byte 2 and byte 0 of the count.
        {"read6", [&] { return read6(aspi, 4, 0x00ABCDEF, 16); }, "080BCDEF1000", "in", 8192},
        {"read6 count byte", [&] { return read6(aspi, 4, 0x1000, 0x102); }, "080010000200", "in", 0x102 * 512},
        {"read_capacity", [&] { return read_capacity(aspi, 4); }, "25000000000000000000", "in", 256},
        {"read10", [&] { return read10(aspi, 4, 0x12345678, 258); }, "28001234567800010200", "in", 258 * 512},
        {"read10 count 0", [&] { return read10(aspi, 4, 0x1000, 0); }, "28000000100000000000", "in", 0},
        {"read10 2048", [&] { return read10(aspi, 4, 28, 2, 2048); }, "28000000001C00000200", "in", 4096},
        {"write10", [&] { return write10(aspi, 4, 0x12345678, 258); }, "2A001234567800010200", "out", 258 * 512},
        {"write10 count 0", [&] { return write10(aspi, 4, 7, 0); }, "2A000000000700000000", "out", 0},
        {"write10 2048", [&] { return write10(aspi, 4, 28, 2, 2048); }, "2A000000001C00000200", "out", 4096},
        // The offset's byte 3 is dropped; mode and buffer id keep their low byte.
        {"write_buffer", [&] { return write_buffer(aspi, 4, 5, 0x20, 0x01234567, 256); }, "3B052023456700010000", "out", 256},
        {"write_buffer low bytes", [&] { return write_buffer(aspi, 4, 0x104, 0x1FF, 0, 64); }, "3B04FF00000000004000", "out", 64},
        {"write_buffer commit", [&] { return write_buffer(aspi, 4, 5, 0, 0, 0); }, "3B050000000000000000", "out", 0},
        {"read_memory", [&] { return read_memory(aspi, 4, 0, 0, 0x123456, 0x100); }, "F1000012345600010000", "in", 256},
        {"read_memory parameters", [&] { return read_memory(aspi, 4, 0x1AB, 0x2CD, 0x01000010, 16); }, "F1ABCD00001000001000",
         "in", 16},
    };
    for (const Case& c : cases) c.send();
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::istringstream words(lines[i]);
        std::string address, cdb, direction;
        uint32_t length = 0;
        words >> address >> cdb >> direction >> length;
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(address, "0:4");
        EXPECT_EQ(cdb, cases[i].cdb);
        EXPECT_EQ(direction, cases[i].direction);
        EXPECT_EQ(length, cases[i].length);
    }
}

// The data allocation of WRITE BUFFER and the memory read is the full 32-bit
// length although the CDB carries 24 bits; a length beyond the image buffer
// is refused by the manager.
TEST_F(CommandBytes, FullLengthInTheRequestBlock) {
    use_table("adapter 0 emulated bus\ntarget 0:4 orv7\nlog 0 bus/commands.log\n");
    EXPECT_EQ(write_buffer(aspi, 4, 5, 0x20, 0, 0x01000010), 250);
    EXPECT_EQ(read_memory(aspi, 4, 0, 0, 0, 0x01000010), 250);
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "0:4 3B052000000000001000 out 16777232 request=80");
    EXPECT_EQ(lines[1], "0:4 F1000000000000001000 in 16777232 request=80");
}

// The device address: host adapter from bits 4-7, the target id field the
// whole low byte.
TEST_F(CommandBytes, DeviceAddressChoosesAdapterAndTarget) {
    use_table("adapter 0 emulated bus\ntarget 0:4 orv7\n"
              "adapter 1 emulated bus1\ntarget 1:3 orv7\n"
              "log 1 bus1/commands.log\n");
    EXPECT_EQ(test_unit_ready(aspi, 0x14), 251);   // adapter 1, target id 0x14: nobody
    EXPECT_EQ(test_unit_ready(aspi, 0x13), 251);   // target id 0x13, not 3
    EXPECT_EQ(test_unit_ready(aspi, 4), 0);
    const auto lines = log_lines("bus1/commands.log");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "1:20 000000000000 none 0 request=82");
    EXPECT_EQ(lines[1], "1:19 000000000000 none 0 request=82");
}

}  // namespace
}  // namespace orv7::test
