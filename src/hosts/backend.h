// A host adapter backend: what stands behind one adapter number of the
// manager table (emulated bus, Linux SCSI generic, iSCSI).
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "hosts/request_block.h"

namespace orv7::hosts {

class Backend {
public:
    virtual ~Backend() = default;

    // Runs the request block's CDB against its target id (srb.target(), LUN 0)
    // and completes the block: request status, host adapter status, target
    // status and, after CHECK CONDITION, the sense area.  `data` is the data
    // area of the request (the start of the image buffer), exactly
    // srb.data_length() bytes long; the direction follows from the opcode.
    // A command that would move more than data.size() bytes ends with data
    // overrun; one that moves less completes normally.  Never blocks longer
    // than `timeout` (plus the time to notice it).
    virtual void execute(hosts::RequestBlock& srb, std::span<uint8_t> data,
                         std::chrono::milliseconds timeout) = 0;

    // Why the backend refused a target before its first command (the sg
    // guard: a disk, a mounted file system), as the standard error line
    // said it; empty when it refused nothing.  Asks the device nothing.
    virtual std::string refusal(int /*target*/) const { return {}; }
};

}  // namespace orv7::hosts
