/*
 * Routes the MO drive's commands by the first CDB byte to the block store functions, which work on
 * its one medium, and refuses the other opcodes.
 */
#include "emulator/mo_drive.h"

#include <utility>

#include "hosts/opcodes.h"

namespace orv7::emulator {

// The id selects the medium's file name inside the folder.
MoDrive::MoDrive(int id, Geometry medium, StateDir dir, std::vector<uint64_t> corrupt)
    : medium_(medium, std::move(dir), medium_file(id)) {
    medium_.invert_when_written(std::move(corrupt));
}

Reply MoDrive::command(std::span<const uint8_t> cdb, std::span<uint8_t> data) {
    switch (cdb[0]) {
    case hosts::opcode::read_capacity: return read_capacity(medium_, cdb, data);
    case hosts::opcode::read6:
    case hosts::opcode::read10:
    case hosts::opcode::write10: return block_io(medium_, cdb, data);
    default: return invalid_opcode();
    }
}

}  // namespace orv7::emulator
