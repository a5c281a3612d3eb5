// One run per device across hosts: on a real backend the run reserves each
// target (RESERVE(6)) before the job's first command to it and releases it
// (RELEASE(6)) when the job ends, however it ends.  The emulated bus sends
// neither: its own locks keep runs apart and its command sequences stay
// as they are.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "hosts/backend.h"
#include "hosts/request_block.h"

namespace orv7::scsi {

enum class Reservation {
    none,          // nothing asked yet (no command went to the target)
    not_on_bus,    // the emulated bus: its locks alone keep runs apart
    reserved,      // RESERVE answered good; not released yet
    released,      // reserved for the job and released at its end
    left,          // reserved, and the release failed
    unsupported,   // RESERVE refused as ILLEGAL REQUEST: used without one
    off,           // the table says no-reserve
    conflict,      // RESERVATION CONFLICT: another initiator holds it
};

// The record's word: "held", "left", "unsupported", "off", or nothing (null)
// for a target never reserved.  A reservation not yet released is "left":
// a signal's record is the only one written while it is.
std::optional<std::string> reservation_word(Reservation r);

// Sends one request through the manager's path (counted and logged).
using SendRequest = std::function<void(hosts::RequestBlock&)>;

class Reservations {
public:
    // Before the job's request goes to a backend that reserves: RESERVE(6)
    // on the first request to the target.  False when the job's request is
    // not to be sent; `job` is then completed as the reservation ended
    // (RESERVATION CONFLICT, a failed RESERVE, a refused target).
    bool before(const hosts::Backend& backend, hosts::RequestBlock& job, const SendRequest& send);
    // RELEASE(6) of every target still reserved (each once).
    void release_all(const SendRequest& send);
    Reservation state(int adapter, int target) const;
    // Whether any target is reserved and not yet released.
    bool holding() const;

private:
    std::map<std::pair<int, int>, Reservation> states_;
};

// A request block of a six-byte command with no data to adapter:target.
hosts::RequestBlock plain_request(int adapter, int target, uint8_t opcode);

// After a request: RESERVATION CONFLICT ends the run with code 25 and one
// line, whether the job had sent anything or not (even with /DX, which
// ignores device results).
class Manager;
void end_on_conflict(Manager& manager, const hosts::RequestBlock& srb);

}  // namespace orv7::scsi
