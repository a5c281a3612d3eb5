// The host-wide lock of a device, named by who it says it is: two paths to
// one device (an sg node and an iSCSI session, two spellings of one portal)
// are two path locks but one device lock, so two runs never interleave
// their commands on it, whatever path each takes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "hosts/backend.h"
#include "hosts/device_identity.h"
#include "platform/fd.h"
#include "platform/lock_file.h"

namespace orv7::hosts {

// The lock file's name: "orv7dl-device-d-DESIGNATOR.lock" by the
// designator, else "orv7dl-device-s-VENDOR-PRODUCT-SERIAL.lock" (each byte
// but letters, digits, '.' and '_' as %XX, a name too long for a file kept
// short with a digest); nullopt for a device with neither serial nor
// designator: vendor and product alone would make every device of one
// model wait for the others.
std::optional<std::string> device_lock_name(const DeviceIdentity& identity);

// The bytes of `text` as a lock file's name holds them: letters, digits and
// the characters of `kept` as they are, any other byte as %XX.
std::string lock_name_part(const std::string& text, std::string_view kept);
// PREFIX, KEY and ".lock"; a key too long for a file name keeps its first
// 200 bytes and a digest of the whole.
std::string bounded_lock_name(std::string_view prefix, const std::string& key);

// Locks the file `name` in the open lock folder `folder_fd` (`claim.lock`
// names it in reasons) as every backend locks a device's or a path's lock
// file: any user of the device may lock it, and a file another user could
// remove is never relied on.  Fills the claim's kind, holder and reason from
// the attempt; returns the attempt's note ("" when none).
std::string lock_into_claim(int folder_fd, const std::string& name, TargetClaim& claim, platform::HeldLock& lock);

// The host-wide lock of one device, taken once a backend knows who answers.
class DeviceLock {
public:
    // `folder`: the host's lock folder (platform::run_lock_folder), used under its rules.
    explicit DeviceLock(std::filesystem::path folder) : folder_(std::move(folder)) {}

    // Takes the device's lock without waiting: taken (also for a device
    // that names no lock: the path's lock alone then keeps it; lock empty),
    // held by another run, or failed with the reason.
    TargetClaim take(const DeviceIdentity& identity);

    // The lock's file (folder and name) while held, empty for a device
    // locked by its path alone.
    const std::string& name() const { return name_; }

private:
    std::filesystem::path folder_;
    platform::Fd folder_fd_;
    platform::HeldLock lock_;
    std::string name_;
};

}  // namespace orv7::hosts
