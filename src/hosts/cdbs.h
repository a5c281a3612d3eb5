// The CDB of each command the program sends, built from its row of the
// opcode table: the opcode, the CDB length and where the length field lies
// come from there, the other fields are each command's own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "hosts/request_block.h"

namespace orv7::hosts {

struct Cdb {
    std::array<uint8_t, max_cdb_length> bytes{};
    std::size_t length = 0;

    std::span<const uint8_t> view() const { return {bytes.data(), length}; }
};

Cdb test_unit_ready_cdb();
Cdb request_sense_cdb(uint8_t allocation);
Cdb inquiry_cdb(uint16_t allocation);
Cdb read_capacity_cdb();
// The address keeps its low 21 bits (the top of byte 1 is the LUN) and the
// count its low byte (0 means 256 blocks).
Cdb read6_cdb(uint32_t lba, uint8_t count);
Cdb read10_cdb(uint32_t lba, uint16_t count);
Cdb write10_cdb(uint32_t lba, uint16_t count);
// Offsets and lengths are 24-bit fields: higher bits are dropped.
Cdb write_buffer_cdb(uint8_t mode, uint8_t buffer_id, uint32_t offset, uint32_t length);
Cdb read_memory_cdb(uint8_t first, uint8_t second, uint32_t address, uint32_t length);

}  // namespace orv7::hosts
