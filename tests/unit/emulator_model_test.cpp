// The device model of the emulated bus, command by command, through its
// backend as the manager and the server reach it: what each answer moves,
// the CDB fields as the devices read them, identity, the media commands.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "emulator/bus.h"
#include "emulator/emulated_backend.h"
#include "emulator/identity.h"
#include "emulator/mo_drive.h"
#include "hosts/manager_table.h"
#include "hosts/opcodes.h"
#include "hosts/request_block.h"
#include "support/files.h"
#include "support/request_result.h"

namespace orv7::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A table's fault line becomes the kind it names, with that kind's fields
// alone: the bus never reads a count of a command rule or an opcode of a
// not-ready one.
TEST(EmulatorFaults, EachRuleIsTheKindItNames) {
    hosts::FaultRule not_ready;
    not_ready.not_ready = true;
    not_ready.count = 3;
    hosts::FaultRule corrupt;
    corrupt.corrupt = true;
    corrupt.address = 0x1234;
    // Leaves nth unset, which has to come out as nullopt and not as a number.
    hosts::FaultRule every;
    every.opcode = 0x3B;
    every.every = true;
    every.action.adapter = 0x11;
    hosts::FaultRule nth;
    nth.opcode = 0x00;
    nth.nth = 2;
    nth.action.status = 2;
    nth.action.sense = {0x70, 0, 5};

    const emulator::Fault a = emulator::fault_of(not_ready);
    // The kind is asserted before std::get, which throws when the variant holds another
    // alternative.
    ASSERT_TRUE(std::holds_alternative<emulator::NotReadyFault>(a));
    EXPECT_EQ(std::get<emulator::NotReadyFault>(a).count, 3u);
    const emulator::Fault b = emulator::fault_of(corrupt);
    ASSERT_TRUE(std::holds_alternative<emulator::CorruptFault>(b));
    EXPECT_EQ(std::get<emulator::CorruptFault>(b).address, 0x1234u);
    const emulator::Fault c = emulator::fault_of(every);
    ASSERT_TRUE(std::holds_alternative<emulator::CommandFault>(c));
    EXPECT_EQ(std::get<emulator::CommandFault>(c).opcode, 0x3B);
    EXPECT_EQ(std::get<emulator::CommandFault>(c).nth, std::nullopt) << "every command of the opcode";
    EXPECT_EQ(std::get<emulator::CommandFault>(c).action.adapter, 0x11);
    const emulator::Fault d = emulator::fault_of(nth);
    ASSERT_TRUE(std::holds_alternative<emulator::CommandFault>(d));
    EXPECT_EQ(std::get<emulator::CommandFault>(d).nth, std::optional<uint32_t>(2));
    EXPECT_EQ(std::get<emulator::CommandFault>(d).action.sense, (std::vector<uint8_t>{0x70, 0, 5}));
}
using Bytes = std::vector<uint8_t>;

// Sense key, ASC and ASCQ; empty for a command that ended without sense.
using KeyCode = Bytes;
// Empty is not the same as {0, 0, 0}: run() fills the key and codes just for a check condition, so
// a command that ended in another way compares equal to this.
const KeyCode no_sense{};
const KeyCode invalid_field{0x05, 0x24, 0x00};
const KeyCode invalid_opcode{0x05, 0x20, 0x00};
const KeyCode out_of_range{0x05, 0x21, 0x00};

struct Answer {
    Result result;
    uint32_t moved;
    KeyCode sense;
};

constexpr Result good{hosts::status_done, hosts::adapter_ok, hosts::target_good};
constexpr Result check{hosts::status_error, hosts::adapter_ok, hosts::target_check_condition};
// The adapter reports the length error while the target status stays good, so no sense comes with
// it.
constexpr Result overrun{hosts::status_error, hosts::adapter_data_overrun, hosts::target_good};

// Gives each test its own folder, with the table file and the devices' state in it. use_table()
// has to come before run(), which calls through the backend. Calling it again in one test stands
// for the next run of the program: a new backend over the same folder, where image and identity
// files are still present.
class Model : public ::testing::Test {
protected:
    fs::path dir;
    std::optional<hosts::ManagerTable> table;
    std::unique_ptr<hosts::Backend> backend;

    void SetUp() override {
        // mkdtemp() writes the chosen name over the X's, so the name has to be a writable array
        // and not a pointer to a literal.
        char name[] = "/tmp/orv7-model-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override {
        // The backend goes before the folder it works in is removed.
        backend.reset();
        fs::remove_all(dir);
    }

    void use_table(const std::string& text) {
        // The old backend is dropped before the table it was made from is replaced. The text has
        // to define adapter 0, because the result of adapter(0) is dereferenced without a check.
        backend.reset();
        write_table_file(dir / "scsimgr.conf", text);
        table = hosts::read_manager_table(dir / "scsimgr.conf");
        backend = emulator::make_emulated_backend(*table->adapter(0), *table);
    }
    // One command to `target` with `data` as its data area.
    Answer run(int target, const Bytes& cdb, std::span<uint8_t> data) {
        hosts::RequestBlock srb = request_for(0, uint8_t(target), cdb, uint32_t(data.size()));
        // Whatever a request block held before, the backend says what moved.
        srb.set_moved(0xDEADBEEF);
        backend->execute(srb, data, 5s);
        Answer a{result_of(srb), srb.moved(), {}};
        // Fixed-format sense: the key is the low four bits of byte 2, whose upper bits are flags,
        // and the two codes are bytes 12 and 13.
        if (srb.target_status() == hosts::target_check_condition)
            a.sense = {uint8_t(srb.sense()[2] & 0x0F), srb.sense()[12], srb.sense()[13]};
        return a;
    }
    Answer run(int target, const Bytes& cdb) { return run(target, cdb, std::span<uint8_t>()); }
    // The data a data-in command answers with (what it moved), into a
    // buffer of `room` bytes; the command must end good.
    Bytes answer(int target, const Bytes& cdb, std::size_t room = 512) {
        Bytes data(room, 0xA5);
        const Answer a = run(target, cdb, data);
        // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value.
        // After a failure the helper still returns whatever was counted as moved.
        EXPECT_EQ(a.result, good) << "sense " << testing::PrintToString(a.sense);
        // The cap keeps a count larger than the buffer from growing the vector with zeros that no
        // device sent.
        data.resize(std::min<std::size_t>(a.moved, room));
        return data;
    }
    // Without a buffer the command is sent with a data length of 0. An empty result means no check
    // condition; it does not by itself mean that the command ended good.
    KeyCode sense_of(int target, const Bytes& cdb, std::span<uint8_t> data = {}) { return run(target, cdb, data).sense; }
    std::vector<std::string> files_in(const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
        // A directory iterator has no defined order, so the names are sorted before tests compare
        // them with a list.
        std::sort(names.begin(), names.end());
        return names;
    }
};

uint32_t platform_be32(std::span<const uint8_t> b, std::size_t at) {
    // Big-endian, as SCSI fields are. The caller has to make sure that at + 3 is inside the span.
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

Bytes text_bytes(const std::string& s) { return {s.begin(), s.end()}; }

Bytes pattern(std::size_t n, uint8_t seed) {
    Bytes v(n);
    // 512 * 13 is a multiple of 256, so without the i >> 9 term each 512-byte block would be the
    // same and a read of the wrong block would pass. With seed 1, byte 0 is 1 and byte 512 is 2.
    // The block term wraps after 256 blocks, the largest transfer made here.
    for (std::size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 13 + (i >> 9));
    return v;
}

// CDBs of the commands, as an initiator would build them.
Bytes inquiry(uint8_t byte1, uint8_t page, uint16_t allocation) {
    // The allocation length is big-endian in bytes 3-4: 0x0104 becomes 01 04.
    return {0x12, byte1, page, uint8_t(allocation >> 8), uint8_t(allocation), 0};
}
Bytes rw6(uint8_t op, uint32_t lba, uint8_t count) {
    // The address has 21 bits, the top five in byte 1: 200000 is 0x030D40 and is sent as 03 0D 40.
    // Higher bits are masked off. The count is a single byte, where 0 stands for 256 blocks.
    return {op, uint8_t(lba >> 16 & 0x1F), uint8_t(lba >> 8), uint8_t(lba), count, 0};
}
// Also serves VERIFY(10) and SYNCHRONIZE CACHE(10), which place address and count alike. byte1
// carries the flag bits: the protection field in the top three, DPO and FUA in 0x18, BYTCHK in
// 0x06.
Bytes rw10(uint8_t op, uint32_t lba, uint16_t count, uint8_t byte1 = 0) {
    return {op, byte1, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0,
            uint8_t(count >> 8), uint8_t(count), 0};
}
Bytes rw12(uint8_t op, uint32_t lba, uint32_t count) {
    // Address in bytes 2-5 as in the 10-byte form, but the count takes four bytes, 6-9.
    return {op, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba),
            uint8_t(count >> 24), uint8_t(count >> 16), uint8_t(count >> 8), uint8_t(count), 0, 0};
}
Bytes rw16(uint8_t op, uint64_t lba, uint32_t count, uint8_t byte1 = 0) {
    Bytes c(16, 0);
    c[0] = op;
    c[1] = byte1;
    // The highest byte goes first: i = 0 shifts by 56 into byte 2, i = 7 by 0 into byte 9. Block
    // 310351 (0x04BC4F) ends up as 04 BC 4F in bytes 7-9.
    for (int i = 0; i < 8; ++i) c[2 + i] = uint8_t(lba >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) c[10 + i] = uint8_t(count >> (24 - 8 * i));
    return c;
}
Bytes read_capacity16(uint32_t allocation) {
    Bytes c(16, 0);
    // Opcode 0x9E is shared by several service actions; 0x10 in byte 1 selects READ CAPACITY(16).
    // The allocation length is in bytes 10-13.
    c[0] = 0x9E;
    c[1] = 0x10;
    for (int i = 0; i < 4; ++i) c[10 + i] = uint8_t(allocation >> (24 - 8 * i));
    return c;
}
Bytes mode_sense6(uint8_t byte1, uint8_t page, uint8_t allocation, uint8_t subpage = 0) {
    // Bit 0x08 of byte1 leaves out the block descriptor. The top two bits of the page byte choose
    // current, changeable, default or saved values, so callers combine them with the page code.
    return {0x1A, byte1, page, subpage, allocation, 0};
}
Bytes mode_sense10(uint8_t byte1, uint8_t page, uint16_t allocation) {
    return {0x5A, byte1, page, 0, 0, 0, 0, uint8_t(allocation >> 8), uint8_t(allocation), 0};
}
Bytes start_stop(bool start, bool load_eject, uint8_t power = 0) {
    // Byte 4 holds the power condition in its high half, load/eject in bit 1 and start in bit 0:
    // an eject with power 1 is 0x12. A power above 15 would lose its upper bits in the cast.
    return {0x1B, 0, 0, 0, uint8_t(power << 4 | (load_eject ? 2 : 0) | (start ? 1 : 0)), 0};
}
Bytes prevent(uint8_t how) { return {0x1E, 0, 0, 0, how, 0}; }
const Bytes test_unit_ready{0, 0, 0, 0, 0, 0};

// Every answer says how many bytes it moved: the device's answer, not the
// initiator's buffer, for data in; what the device took, for data out; no
// byte for a refused command or a fault rule's answer.
TEST_F(Model, EveryAnswerSaysTheBytesItMoved) {
    // The rule answers each 0x28 on target 4 with status 8. Target 5 has no rule, so its READ(10)
    // cases reach the drive.
    use_table("adapter 0 emulated bus\ntarget 0:4 orv7 memory=64K\ntarget 0:5 mo 640\n"
              "fault 0:4 0x28 * status=8\n");
    struct Case {
        const char* name;
        int target;
        Bytes cdb;
        std::size_t buffer;
        Result result;
        uint32_t moved;
    };
    // The two directions differ when the buffer is too small. A read of one 2048-byte block into
    // 1000 bytes delivers those 1000 and reports the overrun, while a write with 2047 bytes on
    // hand takes none of them. An allocation length that is merely short is no error: REQUEST
    // SENSE with 8 ends good after 8 of its 18 bytes.
    const Case cases[] = {
        {"REQUEST SENSE into a large buffer", 4, {0x03, 0, 0, 0, 252, 0}, 252, good, 18},
        {"REQUEST SENSE, allocation shorter", 4, {0x03, 0, 0, 0, 8, 0}, 252, good, 8},
        {"INQUIRY into a large buffer", 4, {0x12, 0, 0, 0, 0xFF, 0}, 255, good, 36},
        {"READ CAPACITY", 5, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 64, good, 8},
        {"READ(10) of one block into two", 5, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 4096, good, 2048},
        {"READ(10) cut short", 5, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 1000, overrun, 1000},
        {"WRITE(10)", 5, {0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 2048, good, 2048},
        {"WRITE(10) that cannot be supplied", 5, {0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 2047, overrun, 0},
        {"memory read", 4, {0xF1, 0, 0, 0, 0, 0, 0, 0, 16, 0}, 32, good, 16},
        {"WRITE BUFFER", 4, {0x3B, 5, 0x20, 0, 0, 0, 0, 0, 16, 0}, 16, good, 16},
        {"a refused command", 5, {0x1D, 0, 0, 0, 0, 0}, 64, check, 0},
        {"a fault rule's answer", 4, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512, {hosts::status_error, 0, 8}, 0},
        {"out of range", 5, {0x28, 0, 0xFF, 0, 0, 0, 0, 0, 1, 0}, 2048, check, 0},
        {"no device", 9, {0x12, 0, 0, 0, 36, 0}, 64, {hosts::status_no_device, 0, 0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes data(c.buffer, 0xA5);
        const Answer a = run(c.target, c.cdb, data);
        EXPECT_EQ(a.result, c.result);
        EXPECT_EQ(a.moved, c.moved);
        // Checked for data in alone, where the buffer belongs to the device's answer. For a
        // refused read, moved is 0 and the whole buffer has to be 0xA5 still.
        if (hosts::direction_of(c.cdb[0]) == hosts::Direction::in) {
            // Nothing past the answer was touched.
            EXPECT_EQ(Bytes(data.begin() + std::min<std::size_t>(c.moved, data.size()), data.end()),
                      Bytes(data.size() - std::min<std::size_t>(c.moved, data.size()), 0xA5));
        }
    }
}

// Allocation lengths are read whole, whatever their width, and bound the
// answer; reserved bits are never looked at; the fields the standards
// define are.
TEST_F(Model, CdbFieldsAsTheStandardsReadThem) {
    use_table("adapter 0 emulated bus\ntarget 0:5 mo 640\n");
    struct Case {
        const char* name;
        Bytes cdb;
        std::size_t room;
        Result result;
        uint32_t moved;
        KeyCode sense;
    };
    // Several values are chosen to expose narrow arithmetic. An INQUIRY length of 0x0100 read as
    // one byte would be 0, and 0x0104 would be 4, instead of 36 bytes. Block 1 plus a count of
    // 0xFFFFFFFF wraps to 0 in 32 bits, and address 0xFFFFFFFFFFFFFFFF plus 1 wraps to 0 in 64, so
    // a range check that adds them in that width would let them through. The medium has 310352
    // blocks, which makes 310351 the last valid address.
    const Case cases[] = {
        // INQUIRY's allocation length has two bytes (3-4).
        {"INQUIRY, allocation 0x0104", inquiry(0, 0, 0x0104), 260, good, 36, no_sense},
        {"INQUIRY, allocation 0x0100", inquiry(0, 0, 0x0100), 260, good, 36, no_sense},
        {"INQUIRY, allocation 5", inquiry(0, 0, 5), 260, good, 5, no_sense},
        {"INQUIRY, allocation 0", inquiry(0, 0, 0), 260, good, 0, no_sense},
        {"INQUIRY, reserved bits set", inquiry(0xFC, 0, 36), 260, good, 36, no_sense},
        {"INQUIRY, a page without EVPD", inquiry(0, 0x80, 36), 260, check, 0, invalid_field},
        {"INQUIRY, CmdDt", inquiry(0x02, 0, 36), 260, check, 0, invalid_field},
        {"INQUIRY, EVPD and CmdDt", inquiry(0x03, 0x80, 36), 260, check, 0, invalid_field},
        {"INQUIRY, a page the device lacks", inquiry(0x01, 0xB0, 36), 260, check, 0, invalid_field},
        {"INQUIRY, a page's allocation over two bytes", inquiry(0x01, 0x00, 0x0100), 260, good, 7, no_sense},
        {"REQUEST SENSE, reserved bits set", {0x03, 0xFE, 0, 0, 0xFC, 0}, 252, good, 18, no_sense},
        {"TEST UNIT READY, reserved bytes set", {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0}, 0, good, 0, no_sense},
        {"MODE SENSE(6), allocation 4", mode_sense6(0, 0x3F, 4), 255, good, 4, no_sense},
        {"MODE SENSE(10), allocation 0x0100", mode_sense10(0, 0x3F, 0x0100), 512, good, 8 + 8 + 20 + 12, no_sense},
        {"MODE SENSE(10), allocation 3", mode_sense10(0, 0x3F, 3), 512, good, 3, no_sense},
        {"READ CAPACITY(16), allocation 0x100", read_capacity16(0x100), 512, good, 32, no_sense},
        {"READ CAPACITY(16), allocation 12", read_capacity16(12), 512, good, 12, no_sense},
        {"SERVICE ACTION IN(16), another action", {0x9E, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32, check, 0,
         invalid_field},
        {"READ(10), DPO and FUA", rw10(0x28, 0, 1, 0x18), 2048, good, 2048, no_sense},
        {"READ(10), RDPROTECT", rw10(0x28, 0, 1, 0x20), 2048, check, 0, invalid_field},
        {"WRITE(16), WRPROTECT", rw16(0x8A, 0, 1, 0x40), 2048, check, 0, invalid_field},
        {"READ(12), no blocks", rw12(0xA8, 0, 0), 2048, good, 0, no_sense},
        {"READ(16), the last block", rw16(0x88, 310351, 1), 2048, good, 2048, no_sense},
        {"READ(16), past the end", rw16(0x88, 310351, 2), 4096, check, 0, out_of_range},
        {"READ(16), an address of 64 bits", rw16(0x88, 0xFFFFFFFFFFFFFFFFu, 1), 2048, check, 0, out_of_range},
        {"READ(12), a count of 32 bits", rw12(0xA8, 1, 0xFFFFFFFFu), 2048, check, 0, out_of_range},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes data(c.room, 0xA5);
        const Answer a = run(5, c.cdb, data);
        EXPECT_EQ(a.result, c.result);
        EXPECT_EQ(a.moved, c.moved);
        EXPECT_EQ(a.sense, c.sense);
    }
}

// The standard answer: SPC-3 (version 5) with the three vital product data
// pages; "scsi2" answers as the devices always did.
TEST_F(Model, StandardInquiryAnswer) {
    use_table("adapter 0 emulated bus\ntarget 0:4 orv7\ntarget 0:5 mo 128\ntarget 0:6 orv7 medium=128\n"
              "target 0:7 mo 640 scsi2\ntarget 0:3 orv7 scsi2\n");
    struct Case {
        int target;
        uint8_t type, removable, version;
        const char* product;
    };
    for (const Case& c : {Case{4, 0x03, 0x00, 5, "ORV7            "}, Case{5, 0x07, 0x80, 5, "MO DRIVE        "},
                          Case{6, 0x03, 0x00, 5, "ORV7            "}, Case{7, 0x07, 0x80, 2, "MO DRIVE        "},
                          Case{3, 0x03, 0x00, 2, "ORV7            "}}) {
        SCOPED_TRACE(c.target);
        // The additional length 31 counts what follows byte 4: 36 bytes in total, 8 here and 28 of
        // text (vendor 8, product 16, revision 4).
        Bytes expected{c.type, c.removable, c.version, 0x02, 31, 0, 0, 0};
        const Bytes text = text_bytes(std::string("ORV7EMU ") + c.product + "1.0 ");
        expected.insert(expected.end(), text.begin(), text.end());
        EXPECT_EQ(answer(c.target, inquiry(0, 0, 255)), expected);
        // A device answering with version 2 has no vital product data, so each of the three pages
        // is refused as an invalid field.
        const KeyCode vpd = c.version == 2 ? invalid_field : no_sense;
        for (uint8_t page : {0x00, 0x80, 0x83}) EXPECT_EQ(sense_of(c.target, inquiry(0x01, page, 255)), vpd) << int(page);
    }
    // The page requests in the loop made these files, named by kind of device and target number.
    // The scsi2 devices 3 and 7 refused the pages and so left none.
    EXPECT_EQ(files_in(dir / "bus"), (std::vector<std::string>{"mo-5.id", "orv7-4.id", "orv7-6.id"}))
        << "the identity is made when a page asks for it, and only for the devices that have one";
}

TEST_F(Model, VitalProductDataPages) {
    use_table("adapter 0 emulated bus\ntarget 0:5 mo 128\n");
    // Device type, page code, a two-byte length of 3, then the supported pages in ascending order.
    EXPECT_EQ(answer(5, inquiry(0x01, 0x00, 255)), (Bytes{0x07, 0x00, 0x00, 0x03, 0x00, 0x80, 0x83}));
    const Bytes serial_page = answer(5, inquiry(0x01, 0x80, 255));
    ASSERT_GE(serial_page.size(), 4u);
    EXPECT_EQ((Bytes(serial_page.begin(), serial_page.begin() + 3)), (Bytes{0x07, 0x80, 0x00}));
    const std::string serial(serial_page.begin() + 4, serial_page.end());
    // The page's length byte counts the serial alone, without the four header bytes.
    EXPECT_EQ(serial_page[3], serial.size());
    EXPECT_EQ(serial.size(), 16u);
    EXPECT_EQ(serial.find_first_not_of("0123456789ABCDEF"), std::string::npos) << serial;
    EXPECT_EQ(read_text(dir / "bus/mo-5.id"), serial + "\n") << "kept in the bus folder";

    const Bytes id_page = answer(5, inquiry(0x01, 0x83, 255));
    ASSERT_EQ(id_page.size(), 16u);
    // One designator: binary, logical unit, NAA, 8 bytes, NAA 3 (locally assigned).
    EXPECT_EQ((Bytes(id_page.begin(), id_page.begin() + 8)), (Bytes{0x07, 0x83, 0x00, 12, 0x01, 0x03, 0x00, 8}));
    EXPECT_EQ(id_page[8] >> 4, 3);
    const Bytes designator(id_page.begin() + 8, id_page.end());
    // The designator follows from the serial alone, so whatever keeps the serial keeps the
    // designator too.
    const std::optional<emulator::Identity> model =
        emulator::identity_of(serial);
    EXPECT_EQ(Bytes(model->designator.begin(), model->designator.end()), designator);

    // The same device in the next run, and in a copy of its folder.
    use_table("adapter 0 emulated bus\ntarget 0:5 mo 128\n");
    EXPECT_EQ(answer(5, inquiry(0x01, 0x83, 255)), id_page);
    // The copy has another path but the same identity file. An equal answer shows that the
    // identity depends on the file and not on where the folder is.
    fs::copy(dir / "bus", dir / "copy");
    use_table("adapter 0 emulated copy\ntarget 0:5 mo 128\n");
    EXPECT_EQ(answer(5, inquiry(0x01, 0x80, 255)), serial_page);
    // Another device, another identity.
    use_table("adapter 0 emulated bus\ntarget 0:5 mo 128\ntarget 0:6 mo 128\n");
    EXPECT_NE(answer(6, inquiry(0x01, 0x83, 255)), id_page);
    EXPECT_NE(read_text(dir / "bus/mo-6.id"), read_text(dir / "bus/mo-5.id"));
}

TEST_F(Model, TheTableCanGiveTheSerial) {
    use_table("adapter 0 emulated bus\ntarget 0:4 orv7 serial=LINE-7.unit_4\ntarget 0:5 mo 230 serial=MO5\n");
    // Length 13 is the size of "LINE-7.unit_4", which is returned without padding.
    EXPECT_EQ(answer(4, inquiry(0x01, 0x80, 255)), (Bytes{0x03, 0x80, 0x00, 13, 'L', 'I', 'N', 'E', '-', '7', '.', 'u',
                                                          'n', 'i', 't', '_', '4'}));
    const Bytes id_page = answer(5, inquiry(0x01, 0x83, 255));
    const emulator::Identity expected = emulator::identity_of("MO5");
    EXPECT_EQ(Bytes(id_page.begin() + 8, id_page.end()), Bytes(expected.designator.begin(), expected.designator.end()));
    EXPECT_TRUE(files_in(dir / "bus").empty()) << "no identity file for a serial of the table";

    // The device model gives the same facts without a command, and a
    // scsi2 device none.
    const emulator::StateDir state{
        std::make_shared<const emulator::Fd>(::open((dir / "bus").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)),
        dir / "bus"};
    // Built directly, without a bus. The last argument pairs the scsi2 flag with the serial from
    // the table; the state folder is the one use_table() left behind.
    emulator::MoDrive named(5, emulator::medium_230, state, {}, {false, "MO5"});
    EXPECT_EQ(named.identity()->designator, expected.designator);
    EXPECT_EQ(named.identity()->serial, "MO5");
    emulator::MoDrive old(5, emulator::medium_230, state, {}, {true, std::nullopt});
    EXPECT_FALSE(old.identity().has_value());
    // Neither drive may have written an identity file: one was given its serial, the other has no
    // identity.
    EXPECT_TRUE(files_in(dir / "bus").empty());
}

// An identity file is a state file: never through a link, a regular file
// holding a serial, else the page is a hardware error and the reason said.
TEST_F(Model, IdentityFilesThatNoDeviceMadeAreRefused) {
    use_table("adapter 0 emulated bus\ntarget 0:5 mo 128\n");
    const fs::path file = dir / "bus/mo-5.id";
    // Sense key 4, hardware error, and not an illegal request: the page is supported, but its data
    // cannot be had.
    const KeyCode hardware_error{0x04, 0x44, 0x00};
    struct Case {
        const char* name;
        std::function<void()> plant;
        const char* said;
    };
    const Case cases[] = {
        {"a blank", [&] { write_text(file, "two words\n"); }, "holds no serial"},
        {"empty", [&] { write_text(file, ""); }, "holds no serial"},
        {"too long", [&] { write_text(file, std::string(40, 'A')); }, "holds no serial"},
        {"a link", [&] { write_text(dir / "elsewhere", "SERIAL\n"); fs::create_symlink(dir / "elsewhere", file); },
         "symbolic link"},
        {"a folder", [&] { fs::create_directory(file); }, "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all() also clears a folder, and removes a link itself without touching its
        // target, so each case starts with the name free.
        fs::remove_all(file);
        c.plant();
        // A new backend is made after the file is planted, so the device meets the file on its
        // first request for the page.
        use_table("adapter 0 emulated bus\ntarget 0:5 mo 128\n");
        Bytes data(255);
        EXPECT_EQ(sense_of(5, inquiry(0x01, 0x80, 255), data), hardware_error);
        // Said with the failed command, for its own reason line.
        EXPECT_TRUE(backend->take_said().empty());
        const std::string said = backend->take_failure_detail();
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_NE(said.find("mo-5.id"), std::string::npos) << said;
        EXPECT_EQ(answer(5, inquiry(0, 0, 36)).size(), 36u) << "the standard answer needs no identity";
    }
    fs::remove_all(file);
    // A file written by hand is accepted when its content is valid. The answer is the 4-byte
    // header and the 9 characters of the serial; the newline is not part of it.
    write_text(file, "SERIAL-OK\n");
    use_table("adapter 0 emulated bus\ntarget 0:5 mo 128\n");
    EXPECT_EQ(answer(5, inquiry(0x01, 0x80, 255)).size(), 4u + 9u);
}

// MODE SENSE: the caching page (write cache disabled), the control page,
// all pages, a block descriptor with the block length, the header's WP bit.
TEST_F(Model, ModeSense) {
    use_table("adapter 0 emulated bus\ntarget 0:5 mo 640\ntarget 0:6 orv7 medium=1000x512\ntarget 0:7 mo none\n");
    // The second byte is the page's remaining length, 0x12 = 18 of 20. The write cache bit is in
    // byte 2, which is zero.
    const Bytes caching{0x08, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Length 0x0A, so 12 bytes with the page header. With the rest zero, the same bytes serve as
    // current, default and changeable values.
    const Bytes control{0x0A, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const auto join = [](std::initializer_list<Bytes> parts) {
        Bytes all;
        for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    // 310352 blocks of 2048 bytes.
    const Bytes short_640{0x00, 0x04, 0xBC, 0x50, 0x00, 0x00, 0x08, 0x00};
    // The long form has an 8-byte block count, four reserved bytes and a 4-byte block length; the
    // short one has 4 bytes, a density byte and 3 bytes.
    const Bytes long_640{0, 0, 0, 0, 0x00, 0x04, 0xBC, 0x50, 0, 0, 0, 0, 0x00, 0x00, 0x08, 0x00};
    struct Case {
        const char* name;
        int target;
        Bytes cdb;
        Bytes expected;
    };
    // The length in the header leaves out its own field. For all pages the (6) form is 4 + 8 + 20
    // + 12 = 44 bytes and says 43, the (10) form 8 + 8 + 20 + 12 = 48 and says 46. With the long
    // descriptor and the caching page alone it is 8 + 16 + 20 = 44, hence 42.
    const Case cases[] = {
        {"(6) all pages", 5, mode_sense6(0, 0x3F, 255), join({{43, 0, 0x00, 8}, short_640, caching, control})},
        {"(6) caching, no block descriptor", 5, mode_sense6(0x08, 0x08, 255), join({{23, 0, 0x00, 0}, caching})},
        {"(6) control", 5, mode_sense6(0, 0x0A, 255), join({{23, 0, 0x00, 8}, short_640, control})},
        {"(6) all pages and subpages", 5, mode_sense6(0, 0x3F, 255, 0xFF),
         join({{43, 0, 0x00, 8}, short_640, caching, control})},
        {"(6) changeable values", 5, mode_sense6(0, 0x40 | 0x08, 255), join({{31, 0, 0x00, 8}, short_640, caching})},
        {"(6) default values", 5, mode_sense6(0, 0x80 | 0x0A, 255), join({{23, 0, 0x00, 8}, short_640, control})},
        {"(10) all pages", 5, mode_sense10(0, 0x3F, 512),
         join({{0, 46, 0, 0x00, 0, 0, 0, 8}, short_640, caching, control})},
        {"(10) long block descriptor", 5, mode_sense10(0x10, 0x08, 512),
         join({{0, 42, 0, 0x00, 0x01, 0, 0, 16}, long_640, caching})},
        {"an ORV7 device's medium", 6, mode_sense6(0, 0x0A, 255),
         join({{23, 0, 0x00, 8}, {0, 0, 0x03, 0xE8, 0, 0, 0x02, 0}, control})},
        {"no medium: no blocks", 7, mode_sense6(0, 0x0A, 255),
         join({{23, 0, 0x00, 8}, {0, 0, 0, 0, 0, 0, 0x02, 0}, control})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(answer(c.target, c.cdb), c.expected);
    }
    EXPECT_EQ(sense_of(5, mode_sense6(0, 0xC0 | 0x3F, 255)), (KeyCode{0x05, 0x39, 0x00})) << "no saved values";
    EXPECT_EQ(sense_of(5, mode_sense6(0, 0x1C, 255)), invalid_field) << "a page the device lacks";
    // Subpage 0xFF together with all pages is accepted above; a specific subpage number is not.
    EXPECT_EQ(sense_of(5, mode_sense6(0, 0x08, 255, 0x01)), invalid_field) << "a subpage the device lacks";
}

// Every width of read and write reaches the same blocks.
TEST_F(Model, ReadsAndWritesOfEveryWidth) {
    use_table("adapter 0 emulated bus\ntarget 0:5 mo 128\ntarget 0:6 orv7 medium=128\n");
    for (int target : {5, 6}) {
        SCOPED_TRACE(target);
        // Three different seeds, so data that landed at another command's address cannot be taken
        // for the right one.
        Bytes six = pattern(2 * 512, 1), twelve = pattern(3 * 512, 2), sixteen = pattern(512, 3);
        // An address above 16 bits: READ(6) and WRITE(6) have 21.
        EXPECT_EQ(run(target, rw6(0x0A, 200000, 2), six).moved, 1024u);
        EXPECT_EQ(run(target, rw12(0xAA, 100, 3), twelve).moved, 1536u);
        EXPECT_EQ(run(target, rw16(0x8A, 248825, 1), sixteen).moved, 512u);
        // Each range is read back with another width than it was written with. A field placed
        // wrongly in one form would then not be cancelled out by the same mistake on the way back.
        EXPECT_EQ(answer(target, rw16(0x88, 200000, 2), 4096), six);
        EXPECT_EQ(answer(target, rw6(0x08, 100, 3), 4096), twelve);
        EXPECT_EQ(answer(target, rw12(0xA8, 248825, 1), 4096), sixteen);
        EXPECT_EQ(answer(target, rw10(0x28, 101, 1), 4096), Bytes(twelve.begin() + 512, twelve.begin() + 1024));
        // WRITE(6) with a count of 0 writes 256 blocks.
        Bytes many = pattern(256 * 512, 4);
        // Blocks 1000-1255 overlap none of the ranges written above.
        EXPECT_EQ(run(target, rw6(0x0A, 1000, 0), many).moved, 256u * 512);
        EXPECT_EQ(answer(target, rw12(0xA8, 1000, 256), 256 * 512), many);
    }
    // Block 248825 is the last one, so after writing it the image is exactly as long as the
    // medium: 248826 * 512 = 127398912 bytes.
    EXPECT_EQ(fs::file_size(dir / "bus/mo-5.img"), 248826u * 512);
}

TEST_F(Model, ReadCapacitySixteen) {
    use_table("adapter 0 emulated bus\ntarget 0:5 mo 640\ntarget 0:6 mo 4294967296x512\ntarget 0:7 mo none\n");
    Bytes expected(32, 0);
    // Bytes 0-7 hold the address of the last block, not the count: 310352 - 1 = 0x04BC4F. Bytes
    // 8-11 hold the block length, 0x0800 = 2048.
    expected[5] = 0x04, expected[6] = 0xBC, expected[7] = 0x4F, expected[10] = 0x08;
    EXPECT_EQ(answer(5, read_capacity16(32)), expected);
    // Past 32 bits READ CAPACITY(10) says so, and (16) says how many.
    EXPECT_EQ(answer(6, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0x02, 0}));
    // With 2^32 blocks the last address is 0xFFFFFFFF. It would fit in 32 bits, but READ
    // CAPACITY(10) uses that value to say that the size is too large for it, so the 16-byte form
    // has to be asked. Allocation 12 ends the answer after the block length.
    EXPECT_EQ(answer(6, read_capacity16(12)), (Bytes{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0x02, 0}));
    EXPECT_EQ(sense_of(7, read_capacity16(32)), (KeyCode{0x02, 0x3A, 0x00}));
}

// VERIFY(10): BYTCHK 0 checks the range, BYTCHK 1 compares and reports the
// first byte that differs by its offset in the data sent.
TEST_F(Model, Verify) {
    use_table("adapter 0 emulated bus\ntarget 0:5 mo 128\n");
    Bytes blocks = pattern(40 * 512, 9);
    ASSERT_EQ(run(5, rw10(0x2A, 500, 40), blocks).result, good);
    EXPECT_EQ(run(5, rw10(0x2F, 500, 40)).result, good);
    // An address one past the last block is accepted when the count is 0, because no block is
    // touched.
    EXPECT_EQ(run(5, rw10(0x2F, 248826, 0)).result, good);
    // 248800 + 27 = 248827, one block more than the medium has.
    EXPECT_EQ(sense_of(5, rw10(0x2F, 248800, 27)), out_of_range);
    EXPECT_EQ(sense_of(5, rw10(0x2F, 0, 1, 0x04)), invalid_field) << "BYTCHK 2";
    EXPECT_EQ(sense_of(5, rw10(0x2F, 0, 1, 0x20)), invalid_field) << "VRPROTECT";
    const Answer same = run(5, rw10(0x2F, 500, 40, 0x02), blocks);
    EXPECT_EQ(same.result, good);
    EXPECT_EQ(same.moved, 40u * 512);
    // A difference in the first byte, inside a later block, in the last byte.
    for (std::size_t at : {std::size_t(0), std::size_t(34 * 512 + 7), blocks.size() - 1}) {
        SCOPED_TRACE(at);
        Bytes sent = blocks;
        sent[at] ^= 0x01;
        // Sent without run(), whose Answer keeps just the key and the two codes; the information
        // field has to be read from the request block itself.
        hosts::RequestBlock srb = request_for(0, 5, rw10(0x2F, 500, 40, 0x02), uint32_t(sent.size()));
        backend->execute(srb, sent, 5s);
        ASSERT_EQ(srb.target_status(), hosts::target_check_condition);
        EXPECT_EQ(srb.sense()[0], 0xF0) << "the information field is valid";
        // Key 0x0E is MISCOMPARE.
        EXPECT_EQ(srb.sense()[2], 0x0E);
        EXPECT_EQ(srb.sense()[12], 0x1D);
        EXPECT_EQ(srb.sense()[13], 0x00);
        // Bytes 3-6 carry a byte offset into the data sent, not a block address.
        EXPECT_EQ(platform_be32(srb.sense(), 3), at);
    }
    // Two blocks need 1024 bytes and 512 are supplied.
    Bytes short_data(512);
    EXPECT_EQ(run(5, rw10(0x2F, 500, 2, 0x02), short_data).result, overrun) << "the data cannot be compared whole";
}

TEST_F(Model, SynchronizeCache) {
    use_table("adapter 0 emulated bus\ntarget 0:5 mo 128\ntarget 0:6 mo none\n");
    Bytes block = pattern(512, 5);
    ASSERT_EQ(run(5, rw10(0x2A, 7, 1), block).result, good);
    EXPECT_EQ(run(5, rw10(0x35, 0, 0)).result, good) << "to the end of the medium";
    EXPECT_EQ(run(5, rw10(0x35, 248825, 1)).result, good);
    EXPECT_EQ(sense_of(5, rw10(0x35, 248826, 1)), out_of_range);
    // With a count of 0 the start address is still checked: 248827 is beyond the end of a medium
    // of 248826 blocks.
    EXPECT_EQ(sense_of(5, rw10(0x35, 248827, 0)), out_of_range);
    EXPECT_EQ(sense_of(6, rw10(0x35, 0, 0)), (KeyCode{0x02, 0x3A, 0x00}));
}

// START STOP UNIT and PREVENT ALLOW MEDIUM REMOVAL, on the MO drive and on
// an ORV7 device that holds a medium.
TEST_F(Model, StartStopAndRemoval) {
    use_table("adapter 0 emulated bus\ntarget 0:5 mo 128\ntarget 0:6 orv7 medium=128\n");
    // 04/02 says that a start command is needed, 3A/00 that there is no medium. The steps below
    // depend on telling a stopped unit from an empty one.
    const KeyCode stopped{0x02, 0x04, 0x02}, no_medium{0x02, 0x3A, 0x00};
    const KeyCode prevented{0x05, 0x53, 0x02};
    const Bytes read1 = rw10(0x28, 3, 1);
    for (int target : {5, 6}) {
        SCOPED_TRACE(target);
        Bytes block = pattern(512, uint8_t(target));
        ASSERT_EQ(run(target, rw10(0x2A, 3, 1), block).result, good);
        Bytes data(512);
        EXPECT_EQ(run(target, start_stop(false, false)).result, good);
        EXPECT_EQ(sense_of(target, test_unit_ready), stopped);
        EXPECT_EQ(sense_of(target, read1, data), stopped);
        EXPECT_EQ(sense_of(target, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, data), stopped);
        // 24 is the 4-byte header and the 20-byte caching page, with the block descriptor left
        // out.
        EXPECT_EQ(answer(target, mode_sense6(0x08, 0x08, 255)).size(), 24u) << "MODE SENSE needs no start";
        EXPECT_EQ(run(target, start_stop(true, false)).result, good);
        EXPECT_EQ(run(target, test_unit_ready).result, good);
        EXPECT_EQ(answer(target, read1), block);

        EXPECT_EQ(run(target, prevent(1)).result, good);
        // The refused eject has to leave the medium in place and ready, which the next command
        // confirms.
        EXPECT_EQ(sense_of(target, start_stop(false, true)), prevented);
        EXPECT_EQ(run(target, test_unit_ready).result, good) << "still in the drive";
        EXPECT_EQ(sense_of(target, prevent(2)), invalid_field);
        EXPECT_EQ(run(target, prevent(0)).result, good);
        EXPECT_EQ(run(target, start_stop(false, true)).result, good);
        EXPECT_EQ(sense_of(target, read1, data), no_medium);
        // Start without load does not bring the medium back after an eject; that takes both bits,
        // as further down.
        EXPECT_EQ(run(target, start_stop(true, false)).result.target, hosts::target_check_condition)
            << "nothing to start";
        // Not loaded while removal is prevented; loaded again, with what it held.
        EXPECT_EQ(run(target, prevent(1)).result, good);
        EXPECT_EQ(sense_of(target, start_stop(true, true)), prevented);
        EXPECT_EQ(run(target, prevent(0)).result, good);
        EXPECT_EQ(run(target, start_stop(true, true)).result, good);
        EXPECT_EQ(answer(target, read1), block);
        // A power condition sets START and LOEJ aside.
        for (uint8_t power = 1; power < 16; ++power) {
            EXPECT_EQ(run(target, start_stop(false, true, power)).result, good) << int(power);
            EXPECT_EQ(run(target, test_unit_ready).result, good) << int(power);
        }
    }
    EXPECT_EQ(sense_of(5, test_unit_ready), no_sense);
    // An ejected drive answers as one without a medium; the ORV7 device
    // itself stays ready.
    EXPECT_EQ(run(5, start_stop(false, true)).result, good);
    EXPECT_EQ(run(6, start_stop(false, true)).result, good);
    EXPECT_EQ(sense_of(5, test_unit_ready), no_medium);
    // Stopping made this device not ready earlier, but ejecting does not: TEST UNIT READY answers
    // good, although reads report that no medium is present.
    EXPECT_EQ(run(6, test_unit_ready).result, good);
    EXPECT_TRUE(fs::exists(dir / "bus/mo-5.img")) << "the image file is kept";
}

// RESERVE(6) and RELEASE(6) answer good on every device (the device locks
// keep runs apart); a fault rule can answer RESERVATION CONFLICT.
TEST_F(Model, ReserveAndRelease) {
    // The 2 makes the rule fire on the second RESERVE(6) that target 5 gets. The first is in the
    // loop, and RELEASE(6) has another opcode and is not counted.
    use_table("adapter 0 emulated bus\ntarget 0:4 orv7\ntarget 0:5 mo 128\nfault 0:5 0x16 2 status=0x18\n");
    const Bytes reserve{0x16, 0, 0, 0, 0, 0}, release{0x17, 0, 0, 0, 0, 0};
    const Result conflict{hosts::status_error, hosts::adapter_ok, 0x18};
    for (int target : {4, 5}) {
        EXPECT_EQ(run(target, reserve).result, good);
        EXPECT_EQ(run(target, release).result, good);
    }
    EXPECT_EQ(run(5, reserve).result, conflict);
    // The third one is good again, so the rule applied to the second alone.
    EXPECT_EQ(run(5, reserve).result, good);
}

// REQUEST SENSE in either format.
TEST_F(Model, RequestSenseFormats) {
    use_table("adapter 0 emulated bus\ntarget 0:5 mo 128\n");
    Bytes data(2048);
    // The failed read returns its sense with the request and also leaves it pending for the
    // REQUEST SENSE that follows.
    ASSERT_EQ(sense_of(5, rw10(0x28, 248826, 1), data), out_of_range);
    // Bit 0 of byte 1 asks for descriptor format: response code 0x72, key and codes in bytes 1-3,
    // then an information descriptor of 12 bytes. Its 0x80 marks the field as valid, and the last
    // bytes 03 CB FA are block 248826, the address that was refused.
    EXPECT_EQ(answer(5, {0x03, 0x01, 0, 0, 252, 0}),
              (Bytes{0x72, 0x05, 0x21, 0x00, 0, 0, 0, 12, 0x00, 0x0A, 0x80, 0, 0, 0, 0, 0, 0x00, 0x03, 0xCB, 0xFA}));
    EXPECT_EQ(answer(5, {0x03, 0x01, 0, 0, 252, 0}), (Bytes{0x72, 0, 0, 0, 0, 0, 0, 0})) << "nothing pending";
    // The first REQUEST SENSE cleared the pending sense, so the error has to be caused again
    // before the fixed format can be read.
    ASSERT_EQ(sense_of(5, rw10(0x28, 248826, 1), data), out_of_range);
    const Bytes fixed = answer(5, {0x03, 0, 0, 0, 252, 0});
    ASSERT_EQ(fixed.size(), 18u);
    // Response code 0x70 with the valid bit 0x80, since the information field is filled.
    EXPECT_EQ(fixed[0], 0xF0);
}

}  // namespace
}  // namespace orv7::test
