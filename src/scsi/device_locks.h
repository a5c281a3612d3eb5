// Devices are used one run at a time: a run takes an exclusive lock on each
// target before its first command to it and holds it to the end of the run
// (the backends say what the lock is: a lock file of the emulated bus, the
// sg node opened exclusively and locked, a lock file per iSCSI device).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "hosts/backend.h"
#include "hosts/request_block.h"

namespace orv7::scsi {

// The claims of one manager, by adapter and target.  A refused target is
// asked once; one with nothing to lock is asked again, as the device may yet
// turn up; one taken is asked again only for whether the backend has given
// it up since (a device that never answered its login).
class DeviceLocks {
public:
    const hosts::TargetClaim& claim(hosts::Backend& backend, int adapter, int target);
    bool refused(int adapter, int target) const;
    bool held_here(int adapter, int target) const;

private:
    std::map<std::pair<int, int>, hosts::TargetClaim> claims_;
};

// The operator's line for a refused target: who holds it, or why its lock
// cannot be taken, and that nothing was sent.
std::string refusal_line(int adapter, int target, const hosts::TargetClaim& claim);

// Before a request goes out: a target that another run holds, or whose
// lock cannot be taken, ends the run at once with msg_device_not_connected
// and one standard error line; nothing is sent to it.
class Manager;
void claim_or_end(Manager& manager, const hosts::RequestBlock& srb);

// Whether the run may still address a device (adapter in bits 4-7, target
// in the low byte, as make_request takes it): false for a target refused to it.
// `manager` may be null: then nothing may be addressed.
bool may_address(const Manager* manager, uint16_t device);

// The process holding a target, without taking it: nullopt when free (or
// when there is no manager or no such target), 0 when held by a process the
// system does not name.  A target this run holds gives this process.
std::optional<long> holder_of(Manager* manager, int adapter, int target);

}  // namespace orv7::scsi
