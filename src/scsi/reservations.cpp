/*
 * Reserves a target with RESERVE(6) ahead of the first job request to it and gives it back with
 * RELEASE(6). The state of each target lives in states_: before() takes it from none to a settled
 * state, and release_all() takes reserved on to released or left. Both send through a callback,
 * which must have filled in the block's statuses and sense by the time it returns.
 * Manager::execute calls before() ahead of a job's request and holds that request back on false.
 * end_on_conflict() ends the run when a target answers with RESERVATION CONFLICT.
 */
#include "scsi/reservations.h"

#include <span>

#include "emulator/sense.h"
#include "platform/process_end.h"
#include "hosts/opcodes.h"
#include "scsi/manager.h"

namespace orv7::scsi {

namespace {

// A device reset or power-on since the last command answers the next one
// with UNIT ATTENTION once per condition: a RESERVE is asked again, a few times.
constexpr int reserve_attempts = 3;

// The sense key of a CHECK CONDITION, fixed and descriptor formats alike;
// 0 when there is none.
uint8_t sense_key(const hosts::RequestBlock& srb) {
    if (srb.target_status() != hosts::target_check_condition) return 0;
    const std::span<const uint8_t> sense = srb.sense();
    // The top bit is not part of the response code: 0xF0 is read as 0x70, fixed format, with the
    // key in byte 2. Descriptor format has it in byte 1.
    const uint8_t code = sense[0] & 0x7F;
    if (code == 0x72 || code == 0x73) return sense[1] & 0x0F;
    if (code == 0x70 || code == 0x71) return sense[2] & 0x0F;
    return 0;
}

// All three statuses must be good; a target status alone proves nothing when the request never
// reached the device.
bool answered_good(const hosts::RequestBlock& srb) {
    return srb.request_status() == hosts::status_done && srb.adapter_status() == hosts::adapter_ok &&
           srb.target_status() == hosts::target_good;
}

}  // namespace

std::optional<std::string> reservation_word(Reservation r) {
    switch (r) {
    case Reservation::released: return "held";
    // Still reserved when the word is asked for means no RELEASE was sent, so it reads the same as
    // a failed one.
    case Reservation::reserved:
    case Reservation::left: return "left";
    case Reservation::unsupported: return "unsupported";
    case Reservation::off: return "off";
    default: return std::nullopt;
    }
}

hosts::RequestBlock plain_request(int adapter, int target, uint8_t opcode) {
    hosts::RequestBlock srb = hosts::request_for(uint8_t(adapter), uint8_t(target), 6, 0);
    srb.cdb()[0] = opcode;
    return srb;
}

// True lets the job's request go out, with or without a reservation. False means it must not be
// sent.
bool Reservations::before(const hosts::Backend& backend, hosts::RequestBlock& job, const SendRequest& send) {
    const int adapter = job.adapter(), target = job.target();
    // This is a reference into the map, so each assignment to state below is what later calls
    // find. A target not seen before gets its entry here.
    Reservation& state = states_[{adapter, target}];
    // A settled target is not asked again: a conflict goes on refusing, the other states go on
    // letting requests through.
    if (state != Reservation::none) return state != Reservation::conflict;
    switch (backend.reserve_rule(target)) {
    case hosts::Backend::ReserveRule::none:
        state = Reservation::not_on_bus;
        return true;
    case hosts::Backend::ReserveRule::off:
        state = Reservation::off;
        return true;
    case hosts::Backend::ReserveRule::on:
        break;
    }
    hosts::RequestBlock reserve = plain_request(adapter, target, hosts::opcode::reserve6);
    for (int attempt = 0; attempt < reserve_attempts; ++attempt) {
        // Each attempt starts from a new block, so no status or sense of the previous one is left
        // in it. Two UNIT ATTENTIONs and then a good answer reserve the target on the third
        // attempt; a third UNIT ATTENTION falls through to the failure below.
        reserve = plain_request(adapter, target, hosts::opcode::reserve6);
        send(reserve);
        if (sense_key(reserve) != emulator::key_unit_attention) break;
    }
    if (answered_good(reserve)) {
        state = Reservation::reserved;
        return true;
    }
    // A device that rejects the command itself is used without a reservation, and release_all
    // passes it over.
    if (sense_key(reserve) == emulator::key_illegal_request) {
        state = Reservation::unsupported;
        return true;
    }
    // Only a conflict is remembered. After other failures the state stays none, which is what
    // makes the next request try the RESERVE again.
    if (reserve.target_status() == hosts::target_reservation_conflict) state = Reservation::conflict;
    // The job's request is not sent without the reservation: it ends as
    // the RESERVE did (a refused target, a transport failure, a sense),
    // and is asked again next time.
    job.set_result(reserve.request_status(), reserve.adapter_status(), reserve.target_status());
    std::copy(reserve.sense().begin(), reserve.sense().end(), job.sense().begin());
    return false;
}

// Only reserved targets are sent a RELEASE, and each leaves that state here, so a second call
// sends nothing. Manager depends on this, as it releases at the end of the job, on a pending
// signal and again in its destructor.
void Reservations::release_all(const SendRequest& send) {
    for (auto& [where, state] : states_) {
        if (state != Reservation::reserved) continue;
        hosts::RequestBlock release = plain_request(where.first, where.second, hosts::opcode::release6);
        send(release);
        // A reset (UNIT ATTENTION) has already dropped the reservation:
        // released all the same.
        state = answered_good(release) || sense_key(release) == emulator::key_unit_attention ? Reservation::released
                                                                                         : Reservation::left;
    }
}

// Manager::execute defers ending signals while this is true. A target whose RELEASE failed is
// left, not reserved, and no longer counts.
bool Reservations::holding() const {
    for (const auto& [where, state] : states_)
        if (state == Reservation::reserved) return true;
    return false;
}

Reservation Reservations::state(int adapter, int target) const {
    // Looked up with find, so asking about an unknown target adds no entry.
    auto known = states_.find({adapter, target});
    return known == states_.end() ? Reservation::none : known->second;
}

void end_on_conflict(Manager& manager, const hosts::RequestBlock& srb) {
    // A request to a refused target got no answer from the device, and after an adapter failure
    // the target status says nothing, so neither is taken for a conflict.
    if (srb.request_status() == hosts::status_no_device || srb.adapter_status() != hosts::adapter_ok ||
        srb.target_status() != hosts::target_reservation_conflict)
        return;
    const std::string where = "target " + std::to_string(srb.adapter()) + ":" + std::to_string(srb.target());
    // Marked before the run ends, because release_reservations skips refused targets: this one
    // gets no RELEASE, while others the run reserved still get theirs.
    manager.refuse_reserved(srb.adapter(), srb.target());
    std::string reason;
    // The state is conflict only when the RESERVE itself met it, before a job request went out.
    // Otherwise the conflict came later, and the line names the command and the totals so far.
    if (manager.reservation(srb.adapter(), srb.target()) == Reservation::conflict) {
        reason = where + " is reserved by another initiator; no job command was sent to it";
    } else {
        const hosts::Command* row = hosts::command_of(srb.opcode());
        const Tally& tally = manager.tally();
        reason = where + " answered " + (row ? std::string(row->name) : std::string("a command")) +
                 " with RESERVATION CONFLICT: reserved by another initiator after " + std::to_string(tally.commands) +
                 " commands (" + std::to_string(tally.bytes) + " bytes) were sent to it; nothing was committed";
    }
    // With the last request cleared, last_request_in_words returns "", so the failure report does
    // not give a second reason. The command and byte totals stay.
    manager.forget_last_request();
    platform::exit_message_saying(platform::msg_device_not_connected, "[aspi_exec]", std::move(reason));
}

}  // namespace orv7::scsi
