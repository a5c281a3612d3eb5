// The emulated MO drive: a medium of a given capacity (or none) in a sparse
// image file.
#pragma once

#include <vector>

#include "emulator/block_store.h"
#include "emulator/device.h"

namespace orv7::emulator {

// The media by their real capacities.
constexpr Geometry medium_128{248826, 512};
constexpr Geometry medium_230{446325, 512};
constexpr Geometry medium_540{1041500, 512};
constexpr Geometry medium_640{310352, 2048};

class MoDrive : public Device {
public:
    // `corrupt`: medium byte offsets that a write covering them stores
    // inverted (a lying drive).
    // The medium's file lives in `dir`, the bus's folder, beside the
    // drive's identity (mo-T.id).
    MoDrive(int id, Geometry medium, StateDir dir, std::vector<uint64_t> corrupt = {}, InquiryWords words = {});

protected:
    Reply command(std::span<const uint8_t> cdb, std::span<uint8_t> data) override;
    Reply test_unit_ready() override;
    uint8_t device_type() const override { return 0x07; }   // optical memory device
    bool removable() const override { return true; }
    std::string product() const override { return "MO DRIVE"; }

private:
    Medium medium_;
};

}  // namespace orv7::emulator
