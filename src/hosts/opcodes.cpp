#include "hosts/opcodes.h"

#include "platform/bytes.h"

namespace orv7::hosts {

std::optional<Direction> direction_of(uint8_t op) {
    switch (op) {
    case opcode::test_unit_ready:
        return Direction::none;
    case opcode::request_sense:
    case opcode::read6:
    case opcode::inquiry:
    case opcode::read_capacity:
    case opcode::read10:
    case opcode::read_memory:
        return Direction::in;
    case opcode::write6:
    case opcode::write10:
    case opcode::write_buffer:
        return Direction::out;
    default:
        return std::nullopt;
    }
}

std::optional<uint64_t> exact_length(std::span<const uint8_t> cdb, uint32_t block_length) {
    if (cdb.empty()) return std::nullopt;
    switch (cdb[0]) {
    case opcode::test_unit_ready:
        return 0;
    case opcode::read6:
    case opcode::write6:
        if (cdb.size() < 6) return std::nullopt;
        return uint64_t(cdb[4] ? cdb[4] : 256) * block_length;
    case opcode::read10:
    case opcode::write10:
        if (cdb.size() < 10) return std::nullopt;
        return uint64_t(platform::read_be16(cdb, 7)) * block_length;
    case opcode::write_buffer:
    case opcode::read_memory:
        if (cdb.size() < 10) return std::nullopt;
        return platform::read_be24(cdb, 6);
    default:
        return std::nullopt;
    }
}

uint32_t allocation_length(std::span<const uint8_t> cdb, std::size_t data_size) {
    if (cdb.empty()) return uint32_t(data_size);
    switch (cdb[0]) {
    case opcode::request_sense:
        return cdb.size() >= 5 ? cdb[4] : uint32_t(data_size);
    case opcode::inquiry:
        return cdb.size() >= 5 ? platform::read_be16(cdb, 3) : uint32_t(data_size);
    case opcode::read_capacity:
        return 8;
    default:
        return uint32_t(data_size);
    }
}

}  // namespace orv7::hosts
