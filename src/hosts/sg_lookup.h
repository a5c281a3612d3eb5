// Finding a SCSI device of the Linux SCSI generic driver through sysfs, and
// finding out whether anything on it is mounted.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/lock_folder.h"

namespace orv7::hosts {

// Where the system shows its devices (tests point these at a fake tree).
struct SgSystem {
    std::filesystem::path sys = "/sys";
    std::filesystem::path dev = "/dev";
    std::filesystem::path mountinfo = "/proc/self/mountinfo";
    std::filesystem::path swaps = "/proc/swaps";
    std::filesystem::path lock_folder = platform::run_lock;   // the devices' host-wide locks
};

// A Linux SCSI address host:channel:target:lun.
struct ScsiAddress {
    int host = 0;
    int channel = 0;
    int id = 0;
    int lun = 0;

    bool operator==(const ScsiAddress&) const = default;
    std::string text() const;
};

// Reads "H:C:T:L" (the name sysfs gives a SCSI device).
std::optional<ScsiAddress> parse_scsi_address(const std::string& text);

// The SCSI generic node of the device at `address`, found through
// <sys>/class/scsi_generic/sg*/device; nullopt when there is none.
std::optional<std::filesystem::path> find_sg_node(const SgSystem& system, const ScsiAddress& address);

// What keeps the device at `address` in use: a file system mounted from it
// or from one of its partitions (or from a volume built on them), or swap
// space on it.  Says which ("/dev/sdb1 is mounted on /media"); nullopt when
// nothing is.
std::optional<std::string> device_in_use(const SgSystem& system, const ScsiAddress& address);

}  // namespace orv7::hosts
