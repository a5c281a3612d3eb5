// The opcodes the program and its devices speak, with the way each one's
// data moves and how much of it.  The manager, every backend and the command
// log take these facts from here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace orv7::hosts {

namespace opcode {
constexpr uint8_t test_unit_ready = 0x00;
constexpr uint8_t request_sense = 0x03;
constexpr uint8_t read6 = 0x08;
constexpr uint8_t write6 = 0x0A;
constexpr uint8_t inquiry = 0x12;
constexpr uint8_t read_capacity = 0x25;
constexpr uint8_t read10 = 0x28;
constexpr uint8_t write10 = 0x2A;
constexpr uint8_t write_buffer = 0x3B;
constexpr uint8_t read_memory = 0xF1;   // the ORV7 device's memory read
}  // namespace opcode

enum class Direction { none, in, out };

// Direction of a known opcode; nullopt for one that is not in the table
// (a backend sends it only when it moves no data).
std::optional<Direction> direction_of(uint8_t op);

// Bytes a command moves, when its CDB says so exactly: the block commands
// (count x block length; a 6-byte count of 0 means 256), WRITE BUFFER and
// the memory read (their 24-bit length).  nullopt for commands whose CDB
// gives an allocation length only (the device may move less).
std::optional<uint64_t> exact_length(std::span<const uint8_t> cdb, uint32_t block_length);

// Largest amount an allocation-length command may move.
uint32_t allocation_length(std::span<const uint8_t> cdb, std::size_t data_size);

}  // namespace orv7::hosts
