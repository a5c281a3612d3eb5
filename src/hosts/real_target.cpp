#include "hosts/real_target.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "platform/screen.h"

namespace orv7::hosts {

namespace {

constexpr uint8_t op_test_unit_ready = 0x00;
constexpr uint8_t op_request_sense = 0x03;
constexpr uint8_t op_read6 = 0x08;
constexpr uint8_t op_inquiry = 0x12;
constexpr uint8_t op_read_capacity = 0x25;
constexpr uint8_t op_read10 = 0x28;
constexpr uint8_t op_write10 = 0x2A;
constexpr uint8_t op_write_buffer = 0x3B;
constexpr uint8_t op_read_memory = 0xF1;

// Block lengths beyond this are taken for a misread capacity answer.
constexpr uint32_t largest_block_length = 1u << 20;

uint32_t be24(std::span<const uint8_t> b, std::size_t at) {
    return uint32_t(b[at]) << 16 | uint32_t(b[at + 1]) << 8 | b[at + 2];
}

}  // namespace

std::optional<Direction> direction_of(uint8_t opcode) {
    switch (opcode) {
    case op_test_unit_ready:
        return Direction::none;
    case op_request_sense:
    case op_read6:
    case op_inquiry:
    case op_read_capacity:
    case op_read10:
    case op_read_memory:
        return Direction::in;
    case op_write10:
    case op_write_buffer:
        return Direction::out;
    default:
        return std::nullopt;
    }
}

std::optional<uint64_t> exact_length(std::span<const uint8_t> cdb, uint32_t block_length) {
    if (cdb.empty()) return std::nullopt;
    switch (cdb[0]) {
    case op_test_unit_ready:
        return 0;
    case op_read6:
        if (cdb.size() < 6) return std::nullopt;
        return uint64_t(cdb[4] ? cdb[4] : 256) * block_length;
    case op_read10:
    case op_write10:
        if (cdb.size() < 10) return std::nullopt;
        return uint64_t(uint32_t(cdb[7]) << 8 | cdb[8]) * block_length;
    case op_write_buffer:
    case op_read_memory:
        if (cdb.size() < 10) return std::nullopt;
        return be24(cdb, 6);
    default:
        return std::nullopt;
    }
}

uint32_t allocation_length(std::span<const uint8_t> cdb, std::size_t data_size) {
    if (cdb.empty()) return uint32_t(data_size);
    switch (cdb[0]) {
    case op_request_sense:
        return cdb.size() >= 5 ? cdb[4] : uint32_t(data_size);
    case op_inquiry:
        return cdb.size() >= 5 ? uint32_t(cdb[3]) << 8 | cdb[4] : uint32_t(data_size);
    case op_read_capacity:
        return 8;
    default:
        return uint32_t(data_size);
    }
}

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

void RealTarget::execute(scsi::RequestBlock& srb, std::span<uint8_t> data,
                         std::chrono::milliseconds timeout, const Send& send) {
    const auto cdb = std::as_const(srb).cdb();
    if (cdb.empty()) {
        srb.set_result(scsi::status_invalid_request, 0, 0);
        return;
    }
    const uint8_t opcode = cdb[0];
    auto direction = direction_of(opcode);
    if (!direction) {
        // Without knowing which way the data goes, only a command without
        // data can be sent.
        if (!data.empty()) {
            srb.set_result(scsi::status_invalid_request, 0, 0);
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
            srb.set_result(scsi::status_error, scsi::adapter_data_overrun, 0);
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

    if (opcode == op_request_sense && sense_kept_ && outcome.kind == Outcome::Kind::completed &&
        outcome.status == scsi::target_good &&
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

    if (opcode == op_read_capacity && outcome.kind == Outcome::Kind::completed &&
        outcome.status == scsi::target_good && outcome.moved >= 8) {
        uint32_t length = uint32_t(buffer[4]) << 24 | uint32_t(buffer[5]) << 16 |
                          uint32_t(buffer[6]) << 8 | buffer[7];
        if (length > 0 && length <= largest_block_length) block_length_ = length;
    }

    complete(srb, outcome);
}

void RealTarget::remember(const Outcome& outcome) {
    // Only an answer of the device changes what it would still know: a
    // transport failure leaves the sense where it was.  Every answered
    // command clears it (as on a parallel bus), a CHECK CONDITION replaces it.
    if (outcome.kind != Outcome::Kind::completed) return;
    if (outcome.status == scsi::target_check_condition && !outcome.sense.empty()) {
        kept_sense_ = outcome.sense;
        sense_kept_ = true;
    } else {
        kept_sense_.clear();
        sense_kept_ = false;
    }
}

void RealTarget::complete(scsi::RequestBlock& srb, const Outcome& outcome) {
    remember(outcome);
    switch (outcome.kind) {
    case Outcome::Kind::no_device:
        srb.set_result(scsi::status_no_device, 0, 0);
        return;
    case Outcome::Kind::adapter_failure:
        srb.set_result(scsi::status_error, outcome.adapter_status, 0);
        return;
    case Outcome::Kind::completed:
        break;
    }
    if (outcome.status == scsi::target_good) {
        if (outcome.overflow)
            srb.set_result(scsi::status_error, scsi::adapter_data_overrun, 0);
        else
            srb.set_result(scsi::status_done, 0, 0);
        return;
    }
    srb.set_result(scsi::status_error, 0, outcome.status);
    if (outcome.status == scsi::target_check_condition) {
        auto area = srb.sense();
        std::size_t room = std::min<std::size_t>(area.size(), srb.bytes[scsi::srb_sense_length]);
        std::size_t n = std::min(room, outcome.sense.size());
        std::fill(area.begin(), area.end(), 0);
        std::copy_n(outcome.sense.begin(), n, area.begin());
    }
}

void report_line(const std::string& line) {
    platform::screen().flush();
    std::fprintf(stderr, "orv7dl: %s\n", line.c_str());
    std::fflush(stderr);
}

int whole_seconds(std::chrono::milliseconds timeout) {
    constexpr long long longest = 2'000'000;   // keeps seconds x 1000 within an int
    long long s = (timeout.count() + 999) / 1000;
    return int(std::clamp(s, 1LL, longest));
}

}  // namespace orv7::hosts
