#include "hosts/real_target.h"

#include <algorithm>
#include <utility>

#include "platform/bytes.h"

namespace orv7::hosts {

namespace {

// Block lengths beyond this are taken for a misread capacity answer.
constexpr uint32_t largest_block_length = 1u << 20;

// True when sense data carries nothing: no sense key, no additional sense
// code, no file mark / end of medium / length indicator.
bool sense_is_empty(std::span<const uint8_t> s) {
    if (s.empty()) return true;
    auto at = [&](std::size_t i) -> uint8_t { return i < s.size() ? s[i] : 0; };
    switch (s[0] & 0x7F) {
    case 0x00:
        return true;
    case 0x70:
    case 0x71:
        // Byte 2: file mark, end of medium, length indicator and the key.
        return (at(2) & 0xEF) == 0 && at(12) == 0 && at(13) == 0;
    case 0x72:
    case 0x73:
        return (at(1) & 0x0F) == 0 && at(2) == 0 && at(3) == 0;
    default:
        return false;
    }
}

}  // namespace

void RealTarget::execute(hosts::RequestBlock& srb, std::span<uint8_t> data,
                         std::chrono::milliseconds timeout, const Send& send) {
    const auto cdb = std::as_const(srb).cdb();
    if (cdb.empty()) {
        srb.set_result(hosts::status_invalid_request, 0, 0);
        return;
    }
    const uint8_t opcode = cdb[0];
    auto direction = direction_of(opcode);
    if (!direction) {
        // Without knowing which way the data goes, only a command without
        // data can be sent.
        if (!data.empty()) {
            srb.set_result(hosts::status_invalid_request, 0, 0);
            return;
        }
        direction = Direction::none;
    }

    std::span<uint8_t> buffer = data;
    std::vector<uint8_t> bounce;
    if (auto exact = exact_length(cdb, block_length_)) {
        // The command would move more than the request allows: a host
        // adapter ends it with data overrun.  It is not sent at all, so a
        // write never reaches the medium half done.
        if (*exact > data.size()) {
            srb.set_result(hosts::status_error, hosts::adapter_data_overrun, 0);
            return;
        }
        buffer = data.first(std::size_t(*exact));
    } else if (*direction == Direction::in) {
        // The device may answer with up to the allocation length; receive it
        // whole so that an answer longer than the request allows is seen.
        uint32_t most = allocation_length(cdb, data.size());
        if (most > data.size()) {
            bounce.resize(most);
            buffer = bounce;
        }
    }
    if (*direction == Direction::none) buffer = {};

    Outcome outcome = send(cdb, *direction, buffer, timeout);
    if (outcome.kind == Outcome::Kind::completed) outcome.moved = std::min<uint64_t>(outcome.moved, buffer.size());

    if (opcode == opcode::request_sense && !kept_sense_.empty() && outcome.kind == Outcome::Kind::completed &&
        outcome.status == hosts::target_good &&
        sense_is_empty(buffer.first(std::size_t(outcome.moved)))) {
        // The device has nothing newer: answer with what it said at the
        // failure, as a device that kept its sense would have.
        std::size_t n = std::min({kept_sense_.size(), std::size_t{allocation_length(cdb, buffer.size())},
                                  buffer.size()});
        std::copy_n(kept_sense_.begin(), n, buffer.begin());
        outcome.moved = n;
        outcome.overflow = false;
    }

    if (!bounce.empty() && outcome.kind == Outcome::Kind::completed) {
        std::size_t n = std::min<std::size_t>(std::size_t(outcome.moved), data.size());
        std::copy_n(bounce.begin(), n, data.begin());
        if (outcome.moved > data.size()) outcome.overflow = true;
    }

    if (opcode == opcode::read_capacity && outcome.kind == Outcome::Kind::completed &&
        outcome.status == hosts::target_good && outcome.moved >= 8) {
        const uint32_t length = platform::read_be32(buffer, 4);
        if (length > 0 && length <= largest_block_length) block_length_ = length;
    }

    complete(srb, outcome);
}

void RealTarget::remember(const Outcome& outcome) {
    // Only an answer of the device changes what it would still know: a
    // transport failure leaves the sense where it was.  Every answered
    // command clears it (as on a parallel bus), a CHECK CONDITION replaces it.
    if (outcome.kind != Outcome::Kind::completed) return;
    if (outcome.status == hosts::target_check_condition && !outcome.sense.empty()) {
        kept_sense_ = outcome.sense;
    } else {
        kept_sense_.clear();
    }
}

void RealTarget::complete(hosts::RequestBlock& srb, const Outcome& outcome) {
    remember(outcome);
    srb.set_moved(outcome.kind == Outcome::Kind::completed
                      ? uint32_t(std::min<uint64_t>(outcome.moved, srb.data_length()))
                      : 0);
    switch (outcome.kind) {
    case Outcome::Kind::adapter_failure:
        srb.set_result(hosts::status_error, outcome.adapter_status, 0);
        return;
    case Outcome::Kind::completed:
        break;
    }
    if (outcome.status == hosts::target_good) {
        if (outcome.overflow)
            srb.set_result(hosts::status_error, hosts::adapter_data_overrun, 0);
        else
            srb.set_result(hosts::status_done, 0, 0);
        return;
    }
    srb.set_result(hosts::status_error, 0, outcome.status);
    if (outcome.status == hosts::target_check_condition) {
        auto area = srb.sense();
        std::size_t room = std::min<std::size_t>(area.size(), srb.bytes[hosts::srb_sense_length]);
        std::size_t n = std::min(room, outcome.sense.size());
        std::fill(area.begin(), area.end(), 0);
        std::copy_n(outcome.sense.begin(), n, area.begin());
    }
}

int whole_seconds(std::chrono::milliseconds timeout) {
    constexpr long long longest = 2'000'000;   // keeps seconds x 1000 within an int
    long long s = (timeout.count() + 999) / 1000;
    return int(std::clamp(s, 1LL, longest));
}

}  // namespace orv7::hosts
