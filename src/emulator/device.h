// An emulated SCSI target: what every device of the bus shares (pending
// sense, REQUEST SENSE, TEST UNIT READY, INQUIRY with its identity,
// RESERVE and RELEASE, the rules of data transfer) and the commands of a
// medium (capacity, reads and writes, VERIFY, MODE SENSE, START STOP UNIT,
// ...); the ORV7 device and the MO drive add their own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "emulator/block_store.h"
#include "emulator/file_io.h"
#include "emulator/identity.h"
#include "emulator/sense.h"
#include "hosts/device_identity.h"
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

// What the table says of a device's INQUIRY answer.
struct InquiryWords {
    bool scsi2 = false;                 // "scsi2": version 2, no vital product data pages
    std::optional<std::string> serial;  // "serial=…": this serial rather than one of its own
};

// A medium in its drive, and what the drive's commands made of it.
struct Medium {
    BlockStore store;
    bool loaded = true;      // false once ejected (START STOP UNIT, LOEJ): the image file stays
    bool started = true;     // false after START STOP UNIT with START=0
    bool prevented = false;  // PREVENT ALLOW MEDIUM REMOVAL: no eject

    explicit Medium(BlockStore s) : store(std::move(s)) {}
    bool present() const { return loaded && store.present(); }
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

    // The serial and designator the device gives in its vital product data
    // pages, without a command; nullopt for a "scsi2" device, which has
    // none.  The first call for a device without a serial of the table's
    // makes its identity file.  Throws std::system_error when that file
    // cannot be read or made.
    std::optional<Identity> identity();

    // What a backend learns of the device before the first job command
    // (standard INQUIRY's fields, and the serial and designator of its VPD
    // pages), as identity() gives it: no command is run.  Without
    // `with_vpd` only the standard fields, and no identity file is made.
    hosts::DeviceIdentity inquiry_identity(bool with_vpd);

protected:
    // `identity_name`: the file in `dir` that keeps the device's identity.
    Device(StateDir dir, std::string identity_name, InquiryWords words);

    // The device's own commands; the common ones are handled before.
    virtual Reply command(std::span<const uint8_t> cdb, std::span<uint8_t> data) = 0;
    virtual Reply test_unit_ready() { return {}; }
    virtual uint8_t device_type() const = 0;
    virtual bool removable() const = 0;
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
    // Good, `n` bytes moved.
    static Reply moved(std::size_t n) { return {hosts::status_done, hosts::adapter_ok, hosts::target_good, uint32_t(n)}; }
    // Sends `bytes` to the initiator: what fits (Reply::moved says how
    // much), and data overrun when the request allows fewer bytes than the
    // command moves.
    static Reply send(std::span<const uint8_t> bytes, std::span<uint8_t> data);
    // Sends as much of `answer` as the CDB's allocation length asks for.
    static Reply send_allocated(std::span<const uint8_t> answer, std::span<const uint8_t> cdb, std::span<uint8_t> data);

    // The commands of a medium (medium.cpp): READ CAPACITY (10 and 16), the
    // reads and writes of 6, 10, 12 and 16 bytes, VERIFY(10), SYNCHRONIZE
    // CACHE(10), MODE SENSE (6 and 10), START STOP UNIT and PREVENT ALLOW
    // MEDIUM REMOVAL; any other opcode is refused.
    Reply medium_command(Medium& medium, std::span<const uint8_t> cdb, std::span<uint8_t> data);
    // A block command against the medium (reads, writes).
    Reply block_io(Medium& medium, std::span<const uint8_t> cdb, std::span<uint8_t> data);
    // The NOT READY a medium command gets: no medium, or a stopped drive.
    std::optional<Reply> not_ready(const Medium& medium);

private:
    Reply request_sense(std::span<const uint8_t> cdb, std::span<uint8_t> data);
    Reply inquiry(std::span<const uint8_t> cdb, std::span<uint8_t> data);
    Reply vital_product_data(uint8_t page, std::span<const uint8_t> cdb, std::span<uint8_t> data);

    Reply read_capacity(Medium& medium, std::span<const uint8_t> cdb, std::span<uint8_t> data);
    Reply read_capacity16(Medium& medium, std::span<const uint8_t> cdb, std::span<uint8_t> data);
    Reply verify(Medium& medium, std::span<const uint8_t> cdb, std::span<uint8_t> data);
    Reply synchronize_cache(Medium& medium, std::span<const uint8_t> cdb);
    Reply mode_sense(Medium& medium, std::span<const uint8_t> cdb, std::span<uint8_t> data);
    Reply start_stop_unit(Medium& medium, std::span<const uint8_t> cdb);
    Reply prevent_allow(Medium& medium, std::span<const uint8_t> cdb);
    // LBA OUT OF RANGE unless blocks [lba, lba + count) lie on the medium.
    std::optional<Reply> out_of_range(const Medium& medium, uint64_t lba, uint64_t count);

    StateDir state_dir_;
    std::string identity_name_;
    InquiryWords words_;
    std::optional<Identity> identity_;
    std::vector<uint8_t> pending_;
    std::string said_;
};

}  // namespace orv7::emulator
