#include "hosts/opcodes.h"

#include <algorithm>
#include <array>

#include "platform/bytes.h"

namespace orv7::hosts {

namespace {

using namespace std::chrono_literals;
using Dir = Direction;
using Rule = LengthRule;

constexpr std::chrono::seconds usual_timeout = 60s;

constexpr std::array<Command, 23> table{{
    // opcode, name, CDB length, direction, length rule, length field at, width, address at, width,
    // answer length, timeout, bulk
    {opcode::test_unit_ready, "TEST UNIT READY", 6, Dir::none, Rule::none, 0, 0, 0, 0, 0, usual_timeout, false},
    {opcode::request_sense, "REQUEST SENSE", 6, Dir::in, Rule::allocation, 4, 1, 0, 0, 0, usual_timeout, false},
    {opcode::read6, "READ(6)", 6, Dir::in, Rule::blocks, 4, 1, 1, 3, 0, usual_timeout, true},
    {opcode::write6, "WRITE(6)", 6, Dir::out, Rule::blocks, 4, 1, 1, 3, 0, usual_timeout, true},
    {opcode::inquiry, "INQUIRY", 6, Dir::in, Rule::allocation, 3, 2, 0, 0, 0, usual_timeout, false},
    {opcode::reserve6, "RESERVE(6)", 6, Dir::none, Rule::none, 0, 0, 0, 0, 0, usual_timeout, false},
    {opcode::release6, "RELEASE(6)", 6, Dir::none, Rule::none, 0, 0, 0, 0, 0, usual_timeout, false},
    {opcode::mode_sense6, "MODE SENSE(6)", 6, Dir::in, Rule::allocation, 4, 1, 0, 0, 0, usual_timeout, false},
    {opcode::start_stop_unit, "START STOP UNIT", 6, Dir::none, Rule::none, 0, 0, 0, 0, 0, usual_timeout, false},
    {opcode::prevent_allow, "PREVENT ALLOW MEDIUM REMOVAL", 6, Dir::none, Rule::none, 0, 0, 0, 0, 0, usual_timeout,
     false},
    {opcode::read_capacity, "READ CAPACITY", 10, Dir::in, Rule::answer, 0, 0, 0, 0, 8, usual_timeout, false},
    {opcode::read10, "READ(10)", 10, Dir::in, Rule::blocks, 7, 2, 2, 4, 0, usual_timeout, true},
    {opcode::write10, "WRITE(10)", 10, Dir::out, Rule::blocks, 7, 2, 2, 4, 0, usual_timeout, true},
    {opcode::verify10, "VERIFY(10)", 10, Dir::out, Rule::checked, 7, 2, 2, 4, 0, usual_timeout, false},
    {opcode::synchronize_cache10, "SYNCHRONIZE CACHE(10)", 10, Dir::none, Rule::none, 0, 0, 2, 4, 0, usual_timeout,
     false},
    // WRITE BUFFER may save the whole firmware before it answers.
    {opcode::write_buffer, "WRITE BUFFER", 10, Dir::out, Rule::bytes, 6, 3, 0, 0, 0, 300s, true},
    {opcode::mode_sense10, "MODE SENSE(10)", 10, Dir::in, Rule::allocation, 7, 2, 0, 0, 0, usual_timeout, false},
    {opcode::read16, "READ(16)", 16, Dir::in, Rule::blocks, 10, 4, 2, 8, 0, usual_timeout, true},
    {opcode::write16, "WRITE(16)", 16, Dir::out, Rule::blocks, 10, 4, 2, 8, 0, usual_timeout, true},
    {opcode::service_action_in16, "READ CAPACITY(16)", 16, Dir::in, Rule::allocation, 10, 4, 0, 0, 0, usual_timeout,
     false},
    {opcode::read12, "READ(12)", 12, Dir::in, Rule::blocks, 6, 4, 2, 4, 0, usual_timeout, true},
    {opcode::write12, "WRITE(12)", 12, Dir::out, Rule::blocks, 6, 4, 2, 4, 0, usual_timeout, true},
    {opcode::read_memory, "memory read", 10, Dir::in, Rule::bytes, 6, 3, 0, 0, 0, usual_timeout, true},
}};

// Keeps the opcode order that command_table() promises; command_of scans row by row and does not
// depend on it.
static_assert(std::is_sorted(table.begin(), table.end(),
                             [](const Command& a, const Command& b) { return a.opcode < b.opcode; }));

// Callers first check that the CDB reaches the field. For WRITE BUFFER, bytes 6 to 8 holding 01 00
// 00 give 65536.
uint32_t field(std::span<const uint8_t> cdb, const Command& row) {
    return platform::read_be(cdb, row.length_at, row.length_width);
}

}  // namespace

const Command* command_of(uint8_t op) {
    for (const Command& row : table)
        if (row.opcode == op) return &row;
    return nullptr;
}

std::span<const Command> command_table() { return table; }

std::optional<Direction> direction_of(uint8_t op) {
    const Command* row = command_of(op);
    if (!row) return std::nullopt;
    return row->direction;
}

std::optional<uint32_t> block_count(std::span<const uint8_t> cdb) {
    const Command* row = cdb.empty() ? nullptr : command_of(cdb[0]);
    if (!row || (row->length_rule != Rule::blocks && row->length_rule != Rule::checked) ||
        cdb.size() < row->cdb_length)
        return std::nullopt;
    const uint32_t count = field(cdb, *row);
    return count == 0 && row->length_width == 1 ? 256 : count;
}

std::optional<uint64_t> block_address(std::span<const uint8_t> cdb) {
    const Command* row = cdb.empty() ? nullptr : command_of(cdb[0]);
    if (!row || row->address_width == 0 || cdb.size() < row->cdb_length) return std::nullopt;
    if (row->address_width == 8)
        return uint64_t(platform::read_be32(cdb, row->address_at)) << 32 | platform::read_be32(cdb, row->address_at + 4);
    const uint32_t address = platform::read_be(cdb, row->address_at, row->address_width);
    // The 6-byte commands keep the top bits of byte 1 for the LUN of old.
    return row->address_width == 3 ? address & 0x1FFFFF : address;
}

std::optional<uint64_t> exact_length(std::span<const uint8_t> cdb, uint32_t block_length) {
    const Command* row = cdb.empty() ? nullptr : command_of(cdb[0]);
    if (!row) return std::nullopt;
    switch (row->length_rule) {
    case Rule::none:
        return 0;
    case Rule::blocks:
        if (auto count = block_count(cdb)) return uint64_t(*count) * block_length;
        return std::nullopt;
    case Rule::checked:
        if (cdb.size() < row->cdb_length) return std::nullopt;
        switch ((cdb[1] >> 1) & 3) {
        case 0: return 0;
        case 1: return uint64_t(*block_count(cdb)) * block_length;
        default: return std::nullopt;   // not a comparison the program knows the data of
        }
    case Rule::bytes:
        if (cdb.size() < row->cdb_length) return std::nullopt;
        return field(cdb, *row);
    case Rule::allocation:
    case Rule::answer:
        return std::nullopt;
    }
    return std::nullopt;
}

uint32_t allocation_length(std::span<const uint8_t> cdb, std::size_t data_size) {
    const Command* row = cdb.empty() ? nullptr : command_of(cdb[0]);
    if (!row) return uint32_t(data_size);
    switch (row->length_rule) {
    case Rule::allocation:
        // The CDB need only reach the end of the field, not its full length: REQUEST SENSE has it
        // at byte 4, so five bytes are enough.
        return cdb.size() >= std::size_t(row->length_at + row->length_width) ? field(cdb, *row) : uint32_t(data_size);
    case Rule::answer:
        return row->answer_length;
    default:
        return uint32_t(data_size);
    }
}

std::chrono::seconds default_timeout(uint8_t op) {
    const Command* row = command_of(op);
    return row ? row->timeout : usual_timeout;
}

std::optional<std::size_t> cdb_length(std::span<const uint8_t> cdb_start) {
    if (cdb_start.empty()) return std::nullopt;
    const uint8_t op = cdb_start[0];
    if (const Command* row = command_of(op)) return row->cdb_length;
    constexpr uint8_t variable_length = 0x7F;
    if (op == variable_length) return cdb_start.size() > 7 ? 8 + std::size_t(cdb_start[7]) : 8;
    switch (op >> 5) {
    case 0: return 6;
    case 1:
    case 2: return 10;
    case 4: return 16;
    case 5: return 12;
    default: return std::nullopt;
    }
}

}  // namespace orv7::hosts
