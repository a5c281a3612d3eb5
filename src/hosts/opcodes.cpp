/*
 * Answers questions about a CDB from one constant table: which way its data goes, how much it
 * moves and how long it may take. The functions that take a CDB look up its first byte through
 * command_of and then let the row's length rule decide how the length is found. An empty CDB is
 * treated like an unknown opcode. Nothing here changes at run time, so calls may come in any
 * order.
 */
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

constexpr std::array<Command, 10> table{{
    // opcode, name, CDB length, direction, length rule, field at, width, answer length, timeout, bulk
    {opcode::test_unit_ready, "TEST UNIT READY", 6, Dir::none, Rule::none, 0, 0, 0, usual_timeout, false},
    {opcode::request_sense, "REQUEST SENSE", 6, Dir::in, Rule::allocation, 4, 1, 0, usual_timeout, false},
    {opcode::read6, "READ(6)", 6, Dir::in, Rule::blocks, 4, 1, 0, usual_timeout, true},
    {opcode::write6, "WRITE(6)", 6, Dir::out, Rule::blocks, 4, 1, 0, usual_timeout, true},
    {opcode::inquiry, "INQUIRY", 6, Dir::in, Rule::allocation, 3, 2, 0, usual_timeout, false},
    {opcode::read_capacity, "READ CAPACITY", 10, Dir::in, Rule::answer, 0, 0, 8, usual_timeout, false},
    {opcode::read10, "READ(10)", 10, Dir::in, Rule::blocks, 7, 2, 0, usual_timeout, true},
    {opcode::write10, "WRITE(10)", 10, Dir::out, Rule::blocks, 7, 2, 0, usual_timeout, true},
    // WRITE BUFFER may save the whole firmware before it answers.
    {opcode::write_buffer, "WRITE BUFFER", 10, Dir::out, Rule::bytes, 6, 3, 0, 300s, true},
    {opcode::read_memory, "memory read", 10, Dir::in, Rule::bytes, 6, 3, 0, usual_timeout, true},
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
    if (!row || row->length_rule != Rule::blocks || cdb.size() < row->cdb_length) return std::nullopt;
    const uint32_t count = field(cdb, *row);
    // Only the one-byte count wraps: READ(6) with 0 means 256 blocks, while READ(10) with 0 means
    // none.
    return count == 0 && row->length_width == 1 ? 256 : count;
}

std::optional<uint64_t> exact_length(std::span<const uint8_t> cdb, uint32_t block_length) {
    const Command* row = cdb.empty() ? nullptr : command_of(cdb[0]);
    if (!row) return std::nullopt;
    switch (row->length_rule) {
    case Rule::none:
        return 0;
    case Rule::blocks:
        // Widened before multiplying, since 65535 blocks of 1 MiB do not fit in 32 bits. READ(10)
        // with count 16 and 512-byte blocks gives 8192.
        if (auto count = block_count(cdb)) return uint64_t(*count) * block_length;
        return std::nullopt;
    case Rule::bytes:
        if (cdb.size() < row->cdb_length) return std::nullopt;
        return field(cdb, *row);
    case Rule::allocation:
    // No exact figure exists here; RealTarget::execute then sizes its buffer from
    // allocation_length.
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

}  // namespace orv7::hosts
