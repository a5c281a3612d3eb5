#include "scsi/device_locks.h"

#include "platform/process_end.h"
#include "platform/lock_file.h"
#include "scsi/manager.h"

namespace orv7::scsi {

const hosts::TargetClaim& DeviceLocks::claim(hosts::Backend& backend, int adapter, int target) {
    const auto key = std::make_pair(adapter, target);
    auto known = claims_.find(key);
    if (known != claims_.end() && known->second.kind == hosts::TargetClaim::Kind::taken) {
        // A device this run holds may yet turn out not to answer at all
        // (an iSCSI login that timed out), or, once it said who it is, to
        // be in use by another run through another path: the backend then
        // gives it up.
        const hosts::TargetClaim now = backend.claim(target);
        if (now.refused()) known->second = now;
        return known->second;
    }
    if (known != claims_.end() && known->second.kind != hosts::TargetClaim::Kind::absent) return known->second;
    hosts::TargetClaim& c = claims_[key];
    c = backend.claim(target);
    return c;
}

// Looks only at remembered answers: a target not yet claimed counts as not refused.
bool DeviceLocks::refused(int adapter, int target) const {
    auto known = claims_.find({adapter, target});
    return known != claims_.end() && known->second.refused();
}

bool DeviceLocks::held_here(int adapter, int target) const {
    auto known = claims_.find({adapter, target});
    return known != claims_.end() && known->second.kind == hosts::TargetClaim::Kind::taken;
}

std::string refusal_line(int adapter, int target, const hosts::TargetClaim& claim) {
    const std::string where = "target " + std::to_string(adapter) + ":" + std::to_string(target);
    std::string line;
    switch (claim.kind) {
    case hosts::TargetClaim::Kind::held: {
        // Any user who may open a lock file can hold it: say whose run it is.
        std::string user = claim.holder_user;
        if (user.empty() && claim.holder > 0) user = platform::user_of_process(claim.holder);
        line = where + " is in use by " +
               (claim.holder > 0 ? "process " + std::to_string(claim.holder) : std::string("another process")) +
               " (" + (user.empty() ? std::string() : "user " + user + ", ") + claim.lock + ")";
        break;
    }
    case hosts::TargetClaim::Kind::mismatch:
        // Asked who it is before the job's first command: nothing of the job went to it.
        return where + " is refused: " + claim.reason + "; no job command was sent to it";
    case hosts::TargetClaim::Kind::unreachable:
        // The backend said why when the login failed.
        return where + " is given up after a login that was never answered; nothing more was sent to it";
    default:
        line = where + " cannot be locked: " + claim.reason;
        break;
    }
    return line + "; nothing was sent to it";
}

void claim_or_end(Manager& manager, const hosts::RequestBlock& srb) {
    const hosts::TargetClaim& claim = manager.claim(srb.adapter(), srb.target());
    if (!claim.refused()) return;
    platform::exit_message_saying(platform::msg_device_not_connected, "[aspi_exec]", refusal_line(srb.adapter(), srb.target(), claim));
}

bool may_address(const Manager* manager, uint16_t device) {
    return manager && !manager->refused((device >> 4) & 0x0F, device & 0xFF);
}

std::optional<long> holder_of(Manager* manager, int adapter, int target) {
    if (!manager) return std::nullopt;
    return manager->holder(adapter, target);
}

}  // namespace orv7::scsi
