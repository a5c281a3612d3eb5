// What the two real-device backends (sg, iscsi) share: the data direction
// and length of the program's commands, the mapping of a transport's outcome
// onto the request block, and the per-target sense and block length that
// modern transports make the initiator keep.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hosts/backend.h"
#include "hosts/device_identity.h"
#include "hosts/opcodes.h"
#include "hosts/request_block.h"

namespace orv7::hosts {

// What a transport reports about one command.
struct Outcome {
    enum class Kind { completed, adapter_failure };
    Kind kind = Kind::completed;
    uint8_t adapter_status = 0;        // adapter_failure: the host adapter status
    uint8_t status = 0;                // completed: the SCSI status byte
    std::vector<uint8_t> sense;        // completed with CHECK CONDITION
    uint64_t moved = 0;                // completed: bytes the device moved
    bool overflow = false;             // the device had more to move than the buffer held

    static Outcome failure(uint8_t adapter) {
        Outcome o;
        o.kind = Kind::adapter_failure;
        o.adapter_status = adapter;
        return o;
    }
};

// Sends one CDB through the transport with `buffer` as its data area.
using Send = std::function<Outcome(std::span<const uint8_t> cdb, Direction direction,
                                   std::span<uint8_t> buffer, std::chrono::milliseconds timeout)>;

// One target of a real backend.
class RealTarget {
public:
    // Runs the request through `send` and completes the request block:
    // overrun checks, sense kept from the last CHECK CONDITION (answered to
    // the next REQUEST SENSE when the device has nothing newer), block length
    // learnt from READ CAPACITY.
    void execute(hosts::RequestBlock& srb, std::span<uint8_t> data,
                 std::chrono::milliseconds timeout, const Send& send);

    // Completes the request block with an outcome (also one of the
    // backend's own, such as a failed INQUIRY before the first command),
    // keeping the sense of a CHECK CONDITION.
    void complete(hosts::RequestBlock& srb, const Outcome& outcome);

private:
    void remember(const Outcome& outcome);

    std::vector<uint8_t> kept_sense_;   // empty: nothing kept
    uint32_t block_length_ = 512;   // until READ CAPACITY says otherwise
};

// What a real backend answers of target `id` from its records (a map from
// the id to a record with `identity`, `device_lock` and `no_reserve`): the
// same for every transport.
template <class Targets>
std::optional<DeviceIdentity> identity_of(const Targets& targets, int id) {
    auto it = targets.find(id);
    return it == targets.end() ? std::nullopt : it->second.identity;
}

template <class Targets>
std::string device_lock_of(const Targets& targets, int id) {
    auto it = targets.find(id);
    if (it == targets.end() || !it->second.device_lock) return {};
    return it->second.device_lock->name();
}

template <class Targets>
Backend::ReserveRule reserve_rule_of(const Targets& targets, int id) {
    auto it = targets.find(id);
    if (it == targets.end()) return Backend::ReserveRule::none;
    return it->second.no_reserve ? Backend::ReserveRule::off : Backend::ReserveRule::on;
}

// A timeout in whole seconds, rounded up, at least 1.
int whole_seconds(std::chrono::milliseconds timeout);

}  // namespace orv7::hosts
