// Reading what an emulated bus recorded: the command log and device files.
// A missing log reads as no commands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/run.h"

namespace orv7::test {

// One line of the command log: "A:T CDB DIRECTION LENGTH OUTCOME".
struct LoggedCommand {
    std::string target;      // "0:4"
    std::string cdb;         // upper-case hex, no blanks
    std::string direction;   // in, out, none
    uint32_t length = 0;
    std::string outcome;     // good, check=K/AA/QQ, status=SS, adapter=HH, request=RR
    uint8_t opcode() const { return uint8_t(std::stoul(cdb.substr(0, 2), nullptr, 16)); }
    // The CDB's bytes [from, from + n) as a big-endian number.
    unsigned long field(std::size_t from, std::size_t n) const {
        return std::stoul(cdb.substr(2 * from, 2 * n), nullptr, 16);
    }
};

std::vector<LoggedCommand> read_command_log(const Sandbox& box, const std::string& name = "bus/commands.log");

// The CDB hex of every command with this opcode, in order.
std::vector<std::string> cdbs_of(const std::vector<LoggedCommand>& log, uint8_t opcode);

// WRITE BUFFER fields from a CDB: mode, buffer id, 24-bit offset and length.
struct WriteBufferCdb {
    unsigned mode, id;
    uint32_t offset, length;
};
WriteBufferCdb parse_write_buffer(const std::string& cdb);

// Runs the test image maker (orv7-mkimage) in the sandbox; fails the test
// when it fails.
void make_image(const Sandbox& box, const std::string& name, const std::string& options = "");

// Bytes [from, from + n) of a file in the sandbox ("" when it is missing or short).
std::string file_bytes(const Sandbox& box, const std::string& name, std::size_t from, std::size_t n);

}  // namespace orv7::test
