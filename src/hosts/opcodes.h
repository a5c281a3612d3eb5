// The commands the program and its devices speak: one row per opcode with
// everything the bus needs to know about it.  The manager, every backend,
// the command log, the emulator and the timeouts take their facts from the
// row, so a command is described once.
#pragma once

#include <chrono>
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
constexpr uint8_t reserve6 = 0x16;
constexpr uint8_t release6 = 0x17;
constexpr uint8_t mode_sense6 = 0x1A;
constexpr uint8_t start_stop_unit = 0x1B;
constexpr uint8_t prevent_allow = 0x1E;   // PREVENT ALLOW MEDIUM REMOVAL
constexpr uint8_t read_capacity = 0x25;
constexpr uint8_t read10 = 0x28;
constexpr uint8_t write10 = 0x2A;
constexpr uint8_t verify10 = 0x2F;
constexpr uint8_t synchronize_cache10 = 0x35;
constexpr uint8_t write_buffer = 0x3B;
constexpr uint8_t mode_sense10 = 0x5A;
constexpr uint8_t read16 = 0x88;
constexpr uint8_t write16 = 0x8A;
// SERVICE ACTION IN(16): of its service actions only READ CAPACITY(16).
constexpr uint8_t service_action_in16 = 0x9E;
constexpr uint8_t read12 = 0xA8;
constexpr uint8_t write12 = 0xAA;
constexpr uint8_t read_memory = 0xF1;   // the ORV7 device's memory read
}  // namespace opcode

// The service action of READ CAPACITY(16) (byte 1, low five bits).
constexpr uint8_t read_capacity16_action = 0x10;

enum class Direction { none, in, out };

// How a CDB says how much data its command moves.
enum class LengthRule {
    none,         // no data
    blocks,       // exactly: the count field x block length (a 1-byte count of 0 means 256)
    checked,      // as blocks when BYTCHK (byte 1, bits 2-1) is 01, no data when it is 00 (VERIFY)
    bytes,        // exactly: the field is the byte count
    allocation,   // at most the field: the device may move less
    answer,       // at most `answer_length`: the CDB has no field for it
};

struct Command {
    uint8_t opcode;
    const char* name;
    uint8_t cdb_length;
    Direction direction;
    LengthRule length_rule;
    uint8_t length_at;       // the length field's first CDB byte (blocks, bytes, allocation)
    uint8_t length_width;    // and its width in bytes, big-endian
    uint8_t address_at;      // a block command's logical block address: first CDB byte
    uint8_t address_width;   // and width (0: no address; 3: the low 21 bits of bytes 1-3)
    uint8_t answer_length;   // LengthRule::answer
    std::chrono::seconds timeout;   // unless the manager table sets one
    // A bulk data command moves the image or the medium (as opposed to
    // asking about the device); its bytes count into the transfer tally.
    bool bulk;
};

// The row of an opcode; nullptr for one that is not in the table (a backend
// sends it only when it moves no data).
const Command* command_of(uint8_t op);

// Every row, in opcode order.
std::span<const Command> command_table();

// Direction of a known opcode; nullopt for one that is not in the table.
std::optional<Direction> direction_of(uint8_t op);

// Bytes a command moves, when its CDB says so exactly (rules none, blocks
// and bytes).  nullopt for an unknown opcode, a CDB shorter than its row,
// and commands whose CDB gives an allocation length only.
std::optional<uint64_t> exact_length(std::span<const uint8_t> cdb, uint32_t block_length);

// Blocks a block command addresses; nullopt for other commands and a CDB
// shorter than its row.
std::optional<uint32_t> block_count(std::span<const uint8_t> cdb);

// The first logical block a block command addresses; nullopt for other
// commands and a CDB shorter than its row.
std::optional<uint64_t> block_address(std::span<const uint8_t> cdb);

// Largest amount an allocation-length command may move; data_size for
// other commands and a CDB that does not reach its length field.
uint32_t allocation_length(std::span<const uint8_t> cdb, std::size_t data_size);

// The timeout of an opcode unless the manager table names one.
std::chrono::seconds default_timeout(uint8_t op);

// The length of a CDB from its first bytes: the row's, where the table
// lists the opcode, else the size of the opcode's group (0: 6, 1 and 2: 10,
// 4: 16, 5: 12; the variable-length 0x7F: 8 and its additional length in
// byte 7).  nullopt for the other opcodes of groups 3, 6 and 7, whose
// length no standard fixes, and for an empty span.
std::optional<std::size_t> cdb_length(std::span<const uint8_t> cdb_start);

}  // namespace orv7::hosts
