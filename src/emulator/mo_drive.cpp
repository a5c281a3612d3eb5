#include "emulator/mo_drive.h"

namespace orv7::emulator {

std::filesystem::path MoDrive::medium_file(const std::filesystem::path& dir, int id) {
    return dir / ("mo-" + std::to_string(id) + ".img");
}

MoDrive::MoDrive(int id, Geometry medium, const std::filesystem::path& dir)
    : medium_(medium, medium_file(dir, id), dir) {}

Reply MoDrive::command(std::span<const uint8_t> cdb, std::span<uint8_t> data) {
    switch (cdb[0]) {
    case 0x25: return read_capacity(medium_, cdb, data);
    case 0x08:
    case 0x28:
    case 0x2A: return block_io(medium_, cdb, data);
    default: return invalid_opcode();
    }
}

}  // namespace orv7::emulator
