// One command from the kernel, run on the emulated bus exactly as orv7dl's
// requests are, and its outcome put the way a SCSI target reports it.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

#include "hosts/backend.h"
#include "hosts/command_log.h"
#include "serve/tcmu_ring.h"

namespace orv7::serve {

// Runs `cdb` on target `target` of the backend (LUN 0) with `data` as the
// request's data area.  The device's status and sense pass through.  What
// only a host adapter could say (a fault rule's adapter or request status,
// a delay past the table's timeout) has no place in a target's answer: such
// a command ends with CHECK CONDITION, ABORTED COMMAND; a data-in command
// whose data was cut short ends good with what fits.  A CDB longer than a
// request block holds is an opcode the devices do not know.  With a log,
// the request is appended to it as the emulated bus's log has it.  A
// failure the device gives words for (a state file it could not use) is
// said on standard error in orv7dl's reason line.
CommandAnswer answer_command(hosts::Backend& backend, int target, std::span<const uint8_t> cdb,
                             std::span<uint8_t> data, std::chrono::milliseconds timeout,
                             hosts::CommandLog* log = nullptr);

}  // namespace orv7::serve
