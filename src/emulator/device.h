// An emulated SCSI target: what every device of the bus shares (pending
// sense, REQUEST SENSE, TEST UNIT READY, INQUIRY, the block commands and the
// rules of data transfer); the ORV7 device and the MO drive add their own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "emulator/block_store.h"
#include "emulator/sense.h"
#include "hosts/request_block.h"

namespace orv7::emulator {

// How a command ended, as the host adapter reports it, and how many bytes
// its data phase moved: put into the data area (data in) or taken from it
// (data out).  Bytes of the data area beyond `moved` are not the device's.
struct Reply {
    uint8_t request = hosts::status_done;
    uint8_t adapter = hosts::adapter_ok;
    uint8_t target = hosts::target_good;
    uint32_t moved = 0;
};

class Device {
public:
    virtual ~Device() = default;

    // One command.  `data` is the request's data area, as long as the
    // request allows.  Any command but REQUEST SENSE first drops the sense
    // of an earlier one, as a parallel SCSI device does.
    Reply execute(std::span<const uint8_t> cdb, std::span<uint8_t> data);

    // The sense data REQUEST SENSE would deliver now (empty: none).
    const std::vector<uint8_t>& pending_sense() const { return pending_; }
    // A command answered from outside (a fault rule): the earlier sense goes,
    // this one stays pending.
    void answer_with(std::vector<uint8_t> sense) { pending_ = std::move(sense); }
    // What the last command has for the operator beyond its sense (a state
    // file the device would not take), empty when nothing; handed over once.
    std::string take_said() { return std::exchange(said_, {}); }

protected:
    // The device's own commands; the common ones are handled before.
    virtual Reply command(std::span<const uint8_t> cdb, std::span<uint8_t> data) = 0;
    virtual bool ready() const { return true; }
    virtual uint8_t device_type() const = 0;
    virtual std::string product() const = 0;

    Reply check(uint8_t key, AdditionalSense asc, std::optional<uint32_t> information = std::nullopt);
    void say(std::string line) { said_ = std::move(line); }
    Reply invalid_opcode() { return check(key_illegal_request, asc_invalid_opcode); }
    Reply invalid_field() { return check(key_illegal_request, asc_invalid_field_cdb); }
    Reply not_present() { return check(key_not_ready, asc_medium_not_present); }
    // Data overrun; `moved` bytes went before the host adapter stopped it.
    static Reply overrun(uint32_t moved = 0) {
        return {hosts::status_error, hosts::adapter_data_overrun, hosts::target_good, moved};
    }
    // Good, `moved` bytes moved.
    static Reply moved(std::size_t n) { return {hosts::status_done, hosts::adapter_ok, hosts::target_good, uint32_t(n)}; }
    // Sends `bytes` to the initiator: what fits (Reply::moved says how
    // much), and data overrun when the request allows fewer bytes than the
    // command moves.
    static Reply send(std::span<const uint8_t> bytes, std::span<uint8_t> data);

    // READ CAPACITY, READ(6), READ(10) and WRITE(10) against a block store.
    Reply read_capacity(BlockStore& store, std::span<const uint8_t> cdb, std::span<uint8_t> data);
    Reply block_io(BlockStore& store, std::span<const uint8_t> cdb, std::span<uint8_t> data);

private:
    Reply request_sense(std::span<const uint8_t> cdb, std::span<uint8_t> data);
    Reply inquiry(std::span<const uint8_t> cdb, std::span<uint8_t> data);

    std::vector<uint8_t> pending_;
    std::string said_;
};

// CDB length that a device expects for an opcode (its group), 0 when unknown.
std::size_t expected_cdb_length(uint8_t opcode);

}  // namespace orv7::emulator
