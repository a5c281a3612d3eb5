/*
 * Runs one command block on a backend target and folds the adapter, request and target statuses
 * into the one status, sense and byte count of a CommandAnswer. The request block carries
 * everything: execute fills it in, the log takes it next, and only then are its statuses judged.
 * Words for a failure go to standard error and leave the answer unchanged.
 */
#include "serve/answer.h"

#include <algorithm>
#include <string>
#include <utility>

#include "console/reasons.h"
#include "emulator/sense.h"
#include "hosts/opcodes.h"
#include "hosts/request_block.h"
#include "scsi/failure_words.h"

namespace orv7::serve {

namespace {

CommandAnswer check(uint8_t key, emulator::AdditionalSense asc) {
    return {hosts::target_check_condition, emulator::fixed_sense(key, asc)};
}

// The sense bytes the device gave: fixed format says its own length.
std::vector<uint8_t> sense_of(std::span<const uint8_t> area) {
    // Byte 7 counts the sense bytes after the first eight, so 10 there gives 18, capped at
    // ring_sense_length. Other response codes keep the full length.
    std::size_t length = ring_sense_length;
    const uint8_t response = area[0] & 0x7F;
    if (response >= 0x70 && response <= 0x73) length = std::min<std::size_t>(length, 8 + std::size_t(area[7]));
    return {area.begin(), area.begin() + length};
}

}  // namespace

CommandAnswer answer_command(hosts::Backend& backend, int target, std::span<const uint8_t> cdb,
                             std::span<uint8_t> data, std::chrono::milliseconds timeout, hosts::CommandLog* log) {
    // Also keeps cdb[0], read further down, off an empty span.
    if (cdb.empty() || cdb.size() > hosts::max_cdb_length)
        return check(emulator::key_illegal_request, emulator::asc_invalid_opcode);
    hosts::RequestBlock srb =
        hosts::request_for(0, uint8_t(target), cdb, uint32_t(data.size()), uint8_t(ring_sense_length));
    backend.execute(srb, data, timeout);
    if (log) log->append(srb);
    if (std::string detail = backend.take_failure_detail(); !detail.empty()) {
        // Nobody else sees why the device failed (the kernel gets the sense
        // alone): the line orv7dl would give goes to standard error.
        scsi::RequestEnd end;
        end.sent = true;
        end.target = target;
        end.request_status = srb.request_status();
        end.adapter_status = srb.adapter_status();
        end.target_status = srb.target_status();
        end.timeout = timeout;
        end.detail = std::move(detail);
        console::reason_line(scsi::failure_in_words(end, srb.sense(), "emulated"));
    }

    const bool reads = hosts::direction_of(cdb[0]).value_or(hosts::Direction::none) == hosts::Direction::in;
    // What the device moved, never more than the initiator's buffer.
    const uint32_t moved = std::min<uint32_t>(srb.moved(), uint32_t(data.size()));
    // Must come before the adapter check below, which would turn this overrun into ABORTED
    // COMMAND.
    if (srb.adapter_status() == hosts::adapter_data_overrun && reads) return {0, {}, moved};
    // A request that is not done but has a target status other than good passes on: that status
    // explains it.
    if (srb.adapter_status() != hosts::adapter_ok ||
        (srb.request_status() != hosts::status_done && srb.target_status() == hosts::target_good))
        return check(emulator::key_aborted_command, emulator::asc_none);
    CommandAnswer answer{srb.target_status(), {}, 0};
    // With CHECK CONDITION the moved count stays 0, even for a read.
    if (answer.status == hosts::target_check_condition) answer.sense = sense_of(srb.sense());
    else if (reads) answer.moved = moved;
    return answer;
}

}  // namespace orv7::serve
