// The manager object: host adapters built from the table, one request at a time.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <span>
#include <vector>

#include "hosts/backend.h"
#include "hosts/command_log.h"
#include "hosts/manager_table.h"
#include "hosts/request_block.h"
#include "scsi/device_locks.h"
#include "scsi/failure_words.h"
#include "scsi/reservations.h"

namespace orv7::scsi {

// What a run sent, for its record: requests handed to a backend, the data
// the bulk commands moved (WRITE BUFFER, the block reads and writes, the
// memory read) when they completed, and the sense data of the last request
// when it ended with CHECK CONDITION (empty otherwise), and how the last
// request ended (for the reason line of a failed run).
struct Tally {
    uint64_t commands = 0;
    uint64_t bytes = 0;
    // Closing WRITE BUFFERs (buffer id 0, no data) that the device answered
    // good: it saved what its buffer held.
    uint32_t saves = 0;
    std::vector<uint8_t> sense;
    RequestEnd last;
};

class Manager {
public:
    // Builds every adapter's backend and opens the command logs; throws
    // hosts::TableError for a target or adapter the backend refuses.
    // `say` takes what the backends have to say (unset: nothing is said).
    explicit Manager(hosts::ManagerTable table, std::function<void(const std::string&)> say = {});
    ~Manager();

    // Completes one request block.  An adapter number that is not in the
    // table gives request status 0x81; a data length beyond `data` gives 0x80.
    // Every request to an adapter with a log is logged.  The target is
    // claimed first (claim); a request to a target refused to this run is
    // neither sent nor logged and ends with request status 0x82 (no device).
    void execute(hosts::RequestBlock& srb, std::span<uint8_t> data);

    // Takes this run's lock on a target (once; kept while the manager
    // lives).  An adapter not in the table has nothing to lock.
    hosts::TargetClaim claim(int adapter, int target);
    // Whether a target was refused to this run: another run holds it, or
    // its lock could not be taken.
    bool refused(int adapter, int target) const {
        return locks_.refused(adapter, target) || reserved_elsewhere_.count({adapter, target}) != 0;
    }
    // A target another initiator has reserved: nothing more goes to it.
    void refuse_reserved(int adapter, int target) { reserved_elsewhere_.insert({adapter, target}); }
    // RELEASE(6) of every target this run reserved; at the end of the job,
    // after the failure report (which may still ask the device).
    void release_reservations();
    Reservation reservation(int adapter, int target) const { return reservations_.state(adapter, target); }
    // Whether requests reserve their target first (on by default; a
    // listing, which only looks, sends no RESERVE).
    void reserve_for_jobs(bool on) { reserving_ = on; }
    // The last request's end has been said in a line of its own (a
    // reservation conflict): the failure report says nothing more of it.
    void forget_last_request() { tally_.last = RequestEnd{}; }
    // Who holds a target, without taking it (see Backend::holder).
    std::optional<long> holder(int adapter, int target);

    const hosts::ManagerTable& table() const { return table_; }
    const Tally& tally() const { return tally_; }
    // The backend's refusal of a target (hosts::Backend::refusal); empty
    // for an adapter not in the table.
    std::string refusal(int adapter, int target) const;
    // Who the device at a target said it is (hosts::Backend::identity).
    std::optional<hosts::DeviceIdentity> identity(int adapter, int target) const;
    // The host-wide lock the run holds on it (hosts::Backend::device_lock):
    // empty for a device locked by its path alone.
    std::string device_lock(int adapter, int target) const;

private:
    void count(const hosts::RequestBlock& srb);
    // A request of the manager's own (RESERVE, RELEASE), counted and logged.
    void send_own(hosts::Backend& backend, hosts::RequestBlock& srb, std::chrono::milliseconds timeout);

    hosts::ManagerTable table_;
    std::map<int, std::unique_ptr<hosts::Backend>> backends_;
    std::map<int, std::unique_ptr<hosts::CommandLog>> logs_;   // per adapter, from "log" lines
    Tally tally_;
    DeviceLocks locks_;
    Reservations reservations_;
    bool reserving_ = true;
    std::set<std::pair<int, int>> reserved_elsewhere_;
    // Targets whose last request never got an answer (a timeout, a lost
    // connection): a RELEASE would only wait as long again, and the reset
    // or logout that follows such a failure ends the reservation.
    std::set<std::pair<int, int>> unanswered_;
};

}  // namespace orv7::scsi
