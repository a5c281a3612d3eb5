// The opcode table: which way each command's data moves and how much of it,
// as the manager, the real backends and the command log read it.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "hosts/cdbs.h"
#include "hosts/opcodes.h"
#include "hosts/real_target.h"

namespace orv7::test {
namespace {

using hosts::Direction;

TEST(OpcodeTable, DirectionAndExactLength) {
    struct Case {
        const char* name;
        std::vector<uint8_t> cdb;
        uint32_t block_length;
        std::optional<Direction> direction;
        std::optional<uint64_t> length;
    };
    const Case cases[] = {
        {"TEST UNIT READY", {0x00, 0, 0, 0, 0, 0}, 512, Direction::none, 0},
        {"REQUEST SENSE: allocation only", {0x03, 0, 0, 0, 18, 0}, 512, Direction::in, std::nullopt},
        {"READ(6)", {0x08, 0, 0, 5, 3, 0}, 512, Direction::in, 3 * 512},
        {"READ(6) count 0", {0x08, 0, 0, 5, 0, 0}, 2048, Direction::in, 256 * 2048},
        {"WRITE(6)", {0x0A, 0, 0, 5, 3, 0}, 512, Direction::out, 3 * 512},
        {"WRITE(6) count 0", {0x0A, 0, 0, 5, 0, 0}, 2048, Direction::out, 256 * 2048},
        {"INQUIRY: allocation only", {0x12, 0, 0, 0, 36, 0}, 512, Direction::in, std::nullopt},
        {"READ CAPACITY", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 512, Direction::in, std::nullopt},
        {"READ(10)", {0x28, 0, 0, 0, 0, 9, 0, 0x01, 0x02, 0}, 512, Direction::in, 0x102 * 512},
        {"WRITE(10)", {0x2A, 0, 0, 0, 0, 9, 0, 0x01, 0x02, 0}, 2048, Direction::out, 0x102 * 2048},
        {"WRITE BUFFER", {0x3B, 5, 0x20, 0, 0, 0x40, 0x01, 0x23, 0x45, 0}, 512, Direction::out, 0x12345},
        {"memory read", {0xF1, 0, 0, 0, 0, 0, 0x00, 0x10, 0x00, 0}, 512, Direction::in, 0x1000},
        {"MODE SENSE(6): allocation only", {0x1A, 0, 0x3F, 0, 255, 0}, 512, Direction::in, std::nullopt},
        {"MODE SENSE(10): allocation only", {0x5A, 0, 0x3F, 0, 0, 0, 0, 1, 0, 0}, 512, Direction::in, std::nullopt},
        {"START STOP UNIT", {0x1B, 0, 0, 0, 1, 0}, 512, Direction::none, 0},
        {"RESERVE(6)", {0x16, 0, 0, 0, 0, 0}, 512, Direction::none, 0},
        {"VERIFY(10), BYTCHK 0: no data", {0x2F, 0, 0, 0, 0, 9, 0, 0x01, 0x02, 0}, 512, Direction::out, 0},
        {"VERIFY(10), BYTCHK 1: the blocks", {0x2F, 0x02, 0, 0, 0, 9, 0, 0x01, 0x02, 0}, 512, Direction::out,
         0x102 * 512},
        {"VERIFY(10), BYTCHK 3: not known", {0x2F, 0x06, 0, 0, 0, 9, 0, 0x01, 0x02, 0}, 512, Direction::out,
         std::nullopt},
        {"SYNCHRONIZE CACHE(10)", {0x35, 0, 0, 0, 0, 9, 0, 0x01, 0x02, 0}, 512, Direction::none, 0},
        {"READ(12)", {0xA8, 0, 0, 0, 0, 9, 0, 1, 0, 2, 0, 0}, 512, Direction::in, 0x10002 * 512},
        {"WRITE(16)", {0x8A, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 1, 2, 0, 0}, 2048, Direction::out, 0x102 * 2048},
        {"READ CAPACITY(16): allocation only", {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 512,
         Direction::in, std::nullopt},
        {"unknown", {0x55, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 512, std::nullopt, std::nullopt},
        {"WRITE(6), CDB cut short", {0x0A, 0, 0, 5}, 512, Direction::out, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hosts::direction_of(c.cdb[0]), c.direction);
        EXPECT_EQ(hosts::exact_length(c.cdb, c.block_length), c.length);
    }
}

// Every row must fit its CDB, and standard opcodes have the length their
// group code gives them (the emulator checks arriving CDBs against it).
TEST(OpcodeTable, RowsFitTheirCdb) {
    for (const hosts::Command& row : hosts::command_table()) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(hosts::command_of(row.opcode), &row);
        EXPECT_LE(row.length_at + row.length_width, row.cdb_length);
        EXPECT_LE(row.address_at + row.address_width, row.cdb_length);
        EXPECT_LE(row.cdb_length, hosts::max_cdb_length);
        const int group = row.opcode >> 5;
        if (group == 0) {
            EXPECT_EQ(row.cdb_length, 6);
        } else if (group == 1 || group == 2) {
            EXPECT_EQ(row.cdb_length, 10);
        } else if (group == 4) {
            EXPECT_EQ(row.cdb_length, 16);
        } else if (group == 5) {
            EXPECT_EQ(row.cdb_length, 12);
        }
        // A command that moves blocks says where they start.
        if (row.length_rule == hosts::LengthRule::blocks || row.length_rule == hosts::LengthRule::checked) {
            EXPECT_NE(row.address_width, 0);
        }
        const bool moves_data = row.length_rule != hosts::LengthRule::none;
        EXPECT_EQ(moves_data, row.direction != Direction::none);
        // The tally counts a bulk command's data length as moved: only right
        // when the CDB says exactly how much moves.
        if (row.bulk) {
            EXPECT_TRUE(row.length_rule == hosts::LengthRule::blocks || row.length_rule == hosts::LengthRule::bytes);
        }
    }
}

// The one CDB length the emulator and the ring read: the table's row where
// it lists the opcode, else the group's size; groups 3, 6 and 7 fix none.
TEST(OpcodeTable, CdbLengthFromTheRowElseTheGroup) {
    for (const hosts::Command& row : hosts::command_table()) {
        const uint8_t op[] = {row.opcode};
        EXPECT_EQ(hosts::cdb_length(op), std::optional<std::size_t>(row.cdb_length)) << row.name;
    }
    struct Case {
        std::vector<uint8_t> cdb;
        std::optional<std::size_t> length;
    };
    const Case cases[] = {
        {{}, std::nullopt},
        {{0x04}, 6},                         // group 0, not listed
        {{0x3C}, 10},                        // group 1
        {{0x5E}, 10},                        // group 2
        {{0x60}, std::nullopt},              // group 3
        {{0x7E}, std::nullopt},
        {{0x7F}, 8},                         // variable length, its length byte not there
        {{0x7F, 0, 0, 0, 0, 0, 0, 0x18}, 32},
        {{0x8F}, 16},                        // group 4
        {{0xA3}, 12},                        // group 5
        {{0xC0}, std::nullopt},              // group 6
        {{0xDF}, std::nullopt},
        {{0xE0}, std::nullopt},              // group 7
        {{0xF1}, 10},                        // group 7, listed: the memory read
        {{0xFF}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cdb.empty() ? -1 : int(c.cdb[0]));
        EXPECT_EQ(hosts::cdb_length(c.cdb), c.length);
    }
}

// The address and count of every block command, from its row: the 6-byte
// commands' 21 bits, 32 and 64 bits elsewhere, counts of 1 to 4 bytes.
TEST(OpcodeTable, BlockAddressAndCount) {
    struct Case {
        const char* name;
        std::vector<uint8_t> cdb;
        std::optional<uint64_t> address;
        std::optional<uint32_t> count;
    };
    const Case cases[] = {
        {"READ(6): the LUN bits are not the address", {0x08, 0xFF, 0x12, 0x34, 0, 0}, 0x1F1234, 256},
        {"WRITE(6)", {0x0A, 0x01, 0x00, 0x02, 7, 0}, 0x10002, 7},
        {"READ(10)", {0x28, 0, 0xFE, 0xDC, 0xBA, 0x98, 0, 0x12, 0x34, 0}, 0xFEDCBA98, 0x1234},
        {"VERIFY(10)", {0x2F, 0x02, 0, 0, 0, 5, 0, 0, 3, 0}, 5, 3},
        {"READ(12)", {0xA8, 0, 0, 0, 1, 0, 0x12, 0x34, 0x56, 0x78, 0, 0}, 0x100, 0x12345678},
        {"WRITE(16)", {0x8A, 0, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0, 0, 0, 0, 0, 0},
         0x0123456789ABCDEFu, 0},
        {"SYNCHRONIZE CACHE(10): an address, no block count", {0x35, 0, 0, 0, 0, 9, 0, 0, 1, 0}, 9, std::nullopt},
        {"INQUIRY", {0x12, 0, 0, 0, 36, 0}, std::nullopt, std::nullopt},
        {"READ(16) cut short", {0x88, 0, 0, 0, 0, 0, 0, 0, 0, 1}, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hosts::block_address(c.cdb), c.address);
        EXPECT_EQ(hosts::block_count(c.cdb), c.count);
    }
}

// Each builder fills the CDB its row describes: length, opcode, nothing past
// the end, and a length field the row reads back as the one it was given.
TEST(OpcodeTable, BuildersAgreeWithTheirRow) {
    struct Case {
        const char* name;
        hosts::Cdb cdb;
        Direction direction;
        std::optional<uint64_t> exact;   // at block length 512
        uint32_t allocation;             // with 4096 bytes of data room
    };
    const Case cases[] = {
        {"TEST UNIT READY", hosts::test_unit_ready_cdb(), Direction::none, 0, 4096},
        {"REQUEST SENSE", hosts::request_sense_cdb(0xFF), Direction::in, std::nullopt, 255},
        {"INQUIRY", hosts::inquiry_cdb(36), Direction::in, std::nullopt, 36},
        {"INQUIRY, two-byte allocation", hosts::inquiry_cdb(0x1234), Direction::in, std::nullopt, 0x1234},
        {"READ CAPACITY", hosts::read_capacity_cdb(), Direction::in, std::nullopt, 8},
        {"READ(6)", hosts::read6_cdb(0xFFFFFF, 3), Direction::in, 3 * 512, 4096},
        {"READ(6) of 256 blocks", hosts::read6_cdb(7, 0), Direction::in, 256 * 512, 4096},
        {"READ(10)", hosts::read10_cdb(0xFFFFFFFF, 0x102), Direction::in, 0x102 * 512, 4096},
        {"WRITE(10)", hosts::write10_cdb(0xFFFFFFFF, 0x102), Direction::out, 0x102 * 512, 4096},
        {"WRITE BUFFER", hosts::write_buffer_cdb(5, 0x20, 0xFFFFFF, 0x12345), Direction::out, 0x12345, 4096},
        {"memory read", hosts::read_memory_cdb(0xFF, 0xFF, 0xFFFFFF, 0x1000), Direction::in, 0x1000, 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const hosts::Command* row = hosts::command_of(c.cdb.bytes[0]);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(c.cdb.length, row->cdb_length);
        EXPECT_EQ(row->direction, c.direction);
        for (std::size_t i = c.cdb.length; i < c.cdb.bytes.size(); ++i) EXPECT_EQ(c.cdb.bytes[i], 0) << "byte " << i;
        EXPECT_EQ(hosts::exact_length(c.cdb.view(), 512), c.exact);
        EXPECT_EQ(hosts::allocation_length(c.cdb.view(), 4096), c.allocation);
    }
}

// A real backend sends WRITE(6) as data-out of count x block length: the
// block count 0 stands for 256 blocks.
TEST(OpcodeTable, RealTargetSendsWriteSixAsDataOut) {
    for (uint8_t count : {uint8_t(2), uint8_t(0)}) {
        SCOPED_TRACE(int(count));
        const std::size_t blocks = count ? count : 256;
        hosts::RequestBlock srb;
        srb.bytes[hosts::srb_cdb_length] = 6;
        const uint8_t cdb[] = {0x0A, 0, 0, 7, count, 0};
        std::copy(std::begin(cdb), std::end(cdb), srb.cdb().begin());
        // A block more than the command moves: only what it moves is sent.
        std::vector<uint8_t> data((blocks + 1) * 512, 0x5A);
        srb.set_data_length(uint32_t(data.size()));

        std::optional<Direction> sent;
        std::size_t sent_length = 0;
        hosts::RealTarget target;
        target.execute(srb, data, std::chrono::seconds(1),
                       [&](std::span<const uint8_t>, Direction direction, std::span<uint8_t> buffer,
                           std::chrono::milliseconds) {
                           sent = direction;
                           sent_length = buffer.size();
                           hosts::Outcome done;
                           done.moved = buffer.size();
                           return done;
                       });
        EXPECT_EQ(sent, Direction::out);
        EXPECT_EQ(sent_length, blocks * 512);
        EXPECT_EQ(srb.request_status(), hosts::status_done);
        EXPECT_EQ(srb.adapter_status(), hosts::adapter_ok);
        EXPECT_EQ(srb.moved(), blocks * 512) << "the request block says what the transport moved";
    }
}

// The manager table's manual gives the default timeouts; the opcode table
// is where they live, and the manual must say the same figures: every
// opcode with a timeout of its own by name, then every other command's.
TEST(OpcodeTable, TheManualGivesTheTablesDefaultTimeouts) {
    std::ifstream in(std::string(ORV7_SOURCE_DIR) + "/docs/scsimgr.conf.5");
    ASSERT_TRUE(in) << "docs/scsimgr.conf.5";
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    for (char& c : text)
        if (c == '\n') c = ' ';
    const std::size_t from = text.find("Without one,");
    ASSERT_NE(from, std::string::npos) << "the manual no longer gives the defaults";
    const std::string said = text.substr(from, text.find('.', text.find("every other command", from)) - from);
    const std::chrono::seconds usual = hosts::default_timeout(0xFF);   // 0xFF: no row
    std::size_t own = 0;
    for (const hosts::Command& row : hosts::command_table()) {
        if (row.timeout == usual) continue;
        ++own;
        char opcode[8];
        std::snprintf(opcode, sizeof opcode, "0x%02X", unsigned(row.opcode));
        const std::regex figure(std::string(row.name) + " \\(" + opcode + "\\) has ([0-9]+) seconds");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(said, m, figure)) << row.name << " in: " << said;
        EXPECT_EQ(std::stoll(m[1]), row.timeout.count()) << row.name;
    }
    const std::regex has(" has [0-9]+ seconds");
    EXPECT_EQ(std::size_t(std::distance(std::sregex_iterator(said.begin(), said.end(), has), std::sregex_iterator())), own)
        << "the manual names an opcode the table gives no timeout of its own: " << said;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(said, m, std::regex("every other command ([0-9]+) seconds"))) << said;
    EXPECT_EQ(std::stoll(m[1]), usual.count());
}

}  // namespace
}  // namespace orv7::test
