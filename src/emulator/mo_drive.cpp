/*
 * Runs the shared medium commands on one medium, whose image file and identity file lie in the
 * same folder.
 */
#include "emulator/mo_drive.h"

#include <utility>

namespace orv7::emulator {

MoDrive::MoDrive(int id, Geometry medium, StateDir dir, std::vector<uint64_t> corrupt, InquiryWords words)
    : Device(dir, identity_file("mo", id), std::move(words)), medium_(BlockStore(medium, dir, medium_file(id))) {
    medium_.store.invert_when_written(std::move(corrupt));
}

Reply MoDrive::command(std::span<const uint8_t> cdb, std::span<uint8_t> data) {
    return medium_command(medium_, cdb, data);
}

Reply MoDrive::test_unit_ready() {
    // Not ready both with no medium present and with one that was stopped.
    if (auto refused = not_ready(medium_)) return *refused;
    return {};
}

}  // namespace orv7::emulator
