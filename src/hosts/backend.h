// A host adapter backend: what stands behind one adapter number of the
// manager table (emulated bus, Linux SCSI generic, iSCSI).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "hosts/device_identity.h"
#include "hosts/request_block.h"

namespace orv7::hosts {

// Whether this run may use a target: the answer of Backend::claim.
struct TargetClaim {
    enum class Kind {
        taken,    // this run holds the target's lock
        absent,   // nothing stands there to lock: the target answers as no device
        held,     // another run holds it
        failed,   // its lock cannot be taken (the reason says why)
        unreachable,   // held by this run, but the device never answered (the reason says why)
        mismatch,      // the device answers otherwise than the table's line pins (the reason says how)
    };
    Kind kind = Kind::absent;
    long holder = 0;       // held: the holding process, 0 when it cannot be told
    std::string lock;      // the lock's name for messages: a lock file or a device node
    std::string reason;    // failed: why
    std::string holder_user = {};   // held: the user the holder runs as, empty when not known
    std::string note = {};          // taken: what the operator should hear of how (a lock name's entry moved aside)

    bool refused() const {
        return kind == Kind::held || kind == Kind::failed || kind == Kind::unreachable || kind == Kind::mismatch;
    }
};

class Backend {
public:
    virtual ~Backend() = default;

    // Runs the request block's CDB against its target id (srb.target(), LUN 0)
    // and completes the block: request status, host adapter status, target
    // status and, after CHECK CONDITION, the sense area.  `data` is the data
    // area of the request (the start of the image buffer), exactly
    // srb.data_length() bytes long; the direction follows from the opcode.
    // A command that would move more than data.size() bytes ends with data
    // overrun; one that moves less completes normally.  Either way the
    // block's count of bytes moved (srb.moved()) says how many bytes the
    // data phase moved: bytes of `data` beyond it are not the device's.  Never blocks longer
    // than `timeout` (plus the time to notice it).
    virtual void execute(hosts::RequestBlock& srb, std::span<uint8_t> data,
                         std::chrono::milliseconds timeout) = 0;

    // What the backend knows of the last request's failure beyond its
    // status and sense (the emulated device's state file it could not use,
    // with the system's words), empty when nothing; handed over once.  It
    // belongs in the request's own reason line.
    virtual std::string take_failure_detail() { return {}; }

    // Why the backend refused a target before its first command (the sg
    // guard: a disk, a mounted file system), as the standard error line
    // said it; empty when it refused nothing.  Asks the device nothing.
    virtual std::string refusal(int /*target*/) const { return {}; }
    // Who the device at a target said it is, learnt before the first job
    // command went to it (a real backend asks INQUIRY and the VPD pages it
    // lists; the emulated bus takes it from its device model without a
    // command); nullopt until then, and for a target refused or absent.
    virtual std::optional<DeviceIdentity> identity(int /*target*/) { return std::nullopt; }
    // The file of the device's host-wide lock this run holds (named by its
    // identity), empty when the path's lock alone keeps it: a device that
    // gives neither serial nor designator, and the emulated bus, whose
    // folder's lock is its devices' lock.
    virtual std::string device_lock(int /*target*/) const { return {}; }

    // Takes this run's exclusive lock on a target before the first command
    // goes to it, without waiting, and keeps it as long as the backend
    // lives; asked again, answers as the first time did.  Two runs never
    // interleave their commands on one device.
    virtual TargetClaim claim(int target) = 0;

    // Whether the run reserves the target (RESERVE(6) before the job's
    // first command, RELEASE(6) at its end): the real backends do unless
    // the table's line says no-reserve; the emulated bus never does.
    enum class ReserveRule { none, off, on };   // none: the bus has no reservations (emulated)
    virtual ReserveRule reserve_rule(int /*target*/) const { return ReserveRule::none; }

    // The process that holds a target's lock, without taking it: nullopt
    // when nobody does, 0 when a process the system does not name does.
    virtual std::optional<long> holder(int target) = 0;

    // The lines a backend has for the operator (a target refused or not
    // found, a device that could not save, a wait that has begun), each
    // handed over once, in order, as it arises.  A backend writes nothing
    // itself: whoever drives it says where the lines go (the run's reason
    // lines).  Until a listener is set they are kept for take_said.
    void on_said(std::function<void(const std::string&)> listener) { listener_ = std::move(listener); }
    std::vector<std::string> take_said() { return std::exchange(said_, {}); }

protected:
    void say(std::string line) {
        if (listener_) listener_(line);
        else said_.push_back(std::move(line));
    }

private:
    std::function<void(const std::string&)> listener_;
    std::vector<std::string> said_;
};

}  // namespace orv7::hosts
