// The command ring of a device the kernel's userspace target backstore
// (TCMU) hands to this program: a mapped region that starts with the
// mailbox, holds the ring of command entries at cmdr_off and the data area
// behind it.  Every offset in it (CDB, data pieces) counts from the mailbox.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

namespace orv7::serve {

// The sense data the kernel takes with a response.
constexpr std::size_t ring_sense_length = 96;

// How one command ends: SCSI status, the sense data that goes with CHECK
// CONDITION (at most ring_sense_length bytes), and for a command that reads
// the bytes of its answer at the start of the data (the rest is never sent).
struct CommandAnswer {
    uint8_t status = 0;
    std::vector<uint8_t> sense;
    uint32_t moved = 0;
};

// Answers one command: its CDB (as long as ring_cdb_length says) and its
// data, gathered into one piece; what the handler leaves in `data` goes back
// to the kernel.
using CommandHandler = std::function<CommandAnswer(std::span<const uint8_t> cdb, std::span<uint8_t> data)>;

// Whether a command carries data to the device.  Only then does the handler
// see what the ring's data area holds; every other command gets zeros, so
// that what it leaves unwritten is never an earlier command's bytes.
using DataOut = std::function<bool(std::span<const uint8_t> cdb)>;

// A ring the kernel could not have written: an offset or length outside the
// region.  Serving stops rather than reading or writing beside it.
class RingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// CDB length of an entry's CDB, as the bus counts it (hosts::cdb_length);
// nullopt for an opcode of no known length, which the ring answers with
// CHECK CONDITION, ILLEGAL REQUEST, INVALID COMMAND OPERATION CODE itself.
std::optional<std::size_t> ring_cdb_length(std::span<const uint8_t> cdb_start);

// Answers every command entry between the mailbox's cmd_tail and cmd_head in
// order, writes each response into its entry and moves cmd_tail past it;
// padding and task management entries are stepped over, entries of an
// unknown kind are marked so for the kernel.  A command that reads reports
// the length its answer moved (where the kernel takes it), so the initiator
// is told of the residue.  Returns the commands answered.
// Throws RingError for a malformed ring (cmd_tail stays before that entry).
// The caller then tells the kernel (a 4-byte write to the device).
std::size_t process_ring(std::span<uint8_t> region, const CommandHandler& handle, const DataOut& data_out);

}  // namespace orv7::serve
