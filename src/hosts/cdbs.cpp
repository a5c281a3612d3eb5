/*
 * Turns a command's arguments into its command block. Each function starts a temporary Builder
 * from an opcode, chains the writes of its own fields and of the length, and copies the finished
 * Cdb out before the temporary ends. Bytes that no call writes stay zero.
 */
#include "hosts/cdbs.h"

#include <stdexcept>

#include "hosts/opcodes.h"
#include "platform/bytes.h"

namespace orv7::hosts {

namespace {

struct Builder {
    const Command& row;
    Cdb cdb;

    explicit Builder(uint8_t op) : row(row_of(op)) {
        cdb.length = row.cdb_length;
        cdb.bytes[0] = op;
    }

    static const Command& row_of(uint8_t op) {
        const Command* row = command_of(op);
        // Thrown before the reference member is bound, so an opcode without a row never leads to a
        // null dereference.
        if (!row) throw std::logic_error("a CDB is built only for a command of the opcode table");
        return *row;
    }

    // The length field where the row has it.
    Builder& length(uint32_t value) {
        platform::write_be(cdb.bytes, row.length_at, row.length_width, value);
        return *this;
    }
    Builder& field(std::size_t at, std::size_t width, uint32_t value) {
        platform::write_be(cdb.bytes, at, width, value);
        return *this;
    }
};

}  // namespace

Cdb test_unit_ready_cdb() { return Builder(opcode::test_unit_ready).cdb; }

Cdb request_sense_cdb(uint8_t allocation) { return Builder(opcode::request_sense).length(allocation).cdb; }

Cdb inquiry_cdb(uint16_t allocation) { return Builder(opcode::inquiry).length(allocation).cdb; }

Cdb read_capacity_cdb() { return Builder(opcode::read_capacity).cdb; }

Cdb read6_cdb(uint32_t lba, uint8_t count) {
    // The mask keeps the three LUN bits at the top of byte 1 zero: LBA 0x234567 goes out as 03 45
    // 67 in bytes 1 to 3.
    return Builder(opcode::read6).field(1, 3, lba & 0x1FFFFF).length(count).cdb;
}

Cdb read10_cdb(uint32_t lba, uint16_t count) { return Builder(opcode::read10).field(2, 4, lba).length(count).cdb; }

Cdb write10_cdb(uint32_t lba, uint16_t count) { return Builder(opcode::write10).field(2, 4, lba).length(count).cdb; }

Cdb write_buffer_cdb(uint8_t mode, uint8_t buffer_id, uint32_t offset, uint32_t length) {
    // Offset 0x012345 becomes 01 23 45 in bytes 3 to 5.
    return Builder(opcode::write_buffer).field(1, 1, mode).field(2, 1, buffer_id).field(3, 3, offset).length(length).cdb;
}

Cdb read_memory_cdb(uint8_t first, uint8_t second, uint32_t address, uint32_t length) {
    return Builder(opcode::read_memory).field(1, 1, first).field(2, 1, second).field(3, 3, address).length(length).cdb;
}

}  // namespace orv7::hosts
