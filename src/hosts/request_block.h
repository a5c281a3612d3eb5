// The request block handed to the manager for one SCSI command (execute SCSI
// I/O).  The layout is the manager's published one and is kept byte for byte:
// a 64-byte head, the CDB, then a 255-byte sense area.  Multi-byte fields of
// the head are little-endian.  The one field the program adds lies in the
// manager's own workspace, which callers never read or write.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/bytes.h"

namespace orv7::hosts {

constexpr std::size_t srb_command = 0x00;          // 1: command code (2)
constexpr std::size_t srb_request_status = 0x01;   // 1: written by the manager
constexpr std::size_t srb_adapter = 0x02;          // 1: host adapter number
constexpr std::size_t srb_flags = 0x03;            // 1: request flags
constexpr std::size_t srb_target = 0x08;           // 1: target id
constexpr std::size_t srb_lun = 0x09;              // 1: logical unit
constexpr std::size_t srb_data_length = 0x0A;      // 4: data allocation length
constexpr std::size_t srb_sense_length = 0x0E;     // 1: sense allocation length
constexpr std::size_t srb_data_pointer = 0x0F;     // 4: data buffer (offset in the image buffer)
constexpr std::size_t srb_link = 0x13;             // 4: link pointer
constexpr std::size_t srb_cdb_length = 0x17;       // 1: 6, 10, 12 or 16
constexpr std::size_t srb_adapter_status = 0x18;   // 1: written by the manager
constexpr std::size_t srb_target_status = 0x19;    // 1: SCSI status byte
constexpr std::size_t srb_post = 0x1A;             // 4: post routine
constexpr std::size_t srb_workspace = 0x1E;        // 34: manager workspace
// 4, in the workspace: the bytes the data phase moved (into the data area
// for data in, out of it for data out), written by the backend.  A device
// that answers with less than the allocation length moves less than
// srb_data_length; what lies beyond in the data area is not the device's.
constexpr std::size_t srb_moved = srb_workspace;
constexpr std::size_t srb_cdb = 0x40;              // n: the CDB

// The command code of a request block: execute SCSI I/O, the only one the
// manager takes.
constexpr uint8_t command_execute_io = 0x02;

constexpr std::size_t sense_area_length = 255;
constexpr std::size_t max_cdb_length = 16;

// Request status values.
constexpr uint8_t status_pending = 0x00;
constexpr uint8_t status_done = 0x01;
constexpr uint8_t status_aborted = 0x02;
constexpr uint8_t status_error = 0x04;
constexpr uint8_t status_invalid_request = 0x80;
constexpr uint8_t status_invalid_adapter = 0x81;
constexpr uint8_t status_no_device = 0x82;

// What a request came to, beyond the target's own status byte (1-249):
// the results aspi_exec6 and aspi_exec10 give, by their byte values.
enum RequestResult : uint16_t {
    result_good = 0,
    result_manager_error = 250,       // request status other than done, error and no device
    result_no_device = 251,           // request status 0x82
    result_adapter_failure = 252,     // a host adapter status not named below
    result_overrun = 253,             // adapter_data_overrun
    result_bus_lost = 254,            // adapter_bus_free or adapter_phase_error
    result_selection_timeout = 255,   // adapter_selection_timeout
};

// Host adapter status values: the one list every backend reports from.
constexpr uint8_t adapter_ok = 0x00;
constexpr uint8_t adapter_command_timeout = 0x0B;     // the command did not finish within its timeout
constexpr uint8_t adapter_selection_timeout = 0x11;   // nobody answers at the target id
constexpr uint8_t adapter_data_overrun = 0x12;
constexpr uint8_t adapter_bus_free = 0x13;            // the target went away mid-command (connection lost)
constexpr uint8_t adapter_phase_error = 0x14;         // the transport failed in another way

// SCSI status byte values.
constexpr uint8_t target_good = 0x00;
constexpr uint8_t target_check_condition = 0x02;
constexpr uint8_t target_busy = 0x08;
constexpr uint8_t target_reservation_conflict = 0x18;

struct RequestBlock {
    // Zero-filled, sized for the longest CDB; size() says how much of it is
    // the request for this CDB length (64 + n + 255).
    std::array<uint8_t, 64 + max_cdb_length + sense_area_length> bytes{};

    std::size_t cdb_length() const { return bytes[srb_cdb_length]; }
    std::size_t size() const { return 64 + cdb_length() + sense_area_length; }
    std::span<uint8_t> cdb() { return {bytes.data() + srb_cdb, cdb_length()}; }
    std::span<const uint8_t> cdb() const { return {bytes.data() + srb_cdb, cdb_length()}; }
    std::span<uint8_t> sense() { return {bytes.data() + srb_cdb + cdb_length(), sense_area_length}; }
    std::span<const uint8_t> sense() const {
        return {bytes.data() + srb_cdb + cdb_length(), sense_area_length};
    }
    uint8_t opcode() const { return bytes[srb_cdb]; }
    uint8_t adapter() const { return bytes[srb_adapter]; }
    uint8_t target() const { return bytes[srb_target]; }
    uint32_t data_length() const { return platform::read_le32(bytes, srb_data_length); }
    void set_data_length(uint32_t n) { platform::write_le(bytes, srb_data_length, 4, n); }
    // Bytes the data phase moved (srb_moved): at most data_length().
    uint32_t moved() const { return platform::read_le32(bytes, srb_moved); }
    void set_moved(uint32_t n) { platform::write_le(bytes, srb_moved, 4, n); }
    uint8_t request_status() const { return bytes[srb_request_status]; }
    uint8_t adapter_status() const { return bytes[srb_adapter_status]; }
    uint8_t target_status() const { return bytes[srb_target_status]; }
    void set_result(uint8_t request, uint8_t adapter, uint8_t target) {
        bytes[srb_request_status] = request;
        bytes[srb_adapter_status] = adapter;
        bytes[srb_target_status] = target;
    }
};

// The request block for a CDB of `cdb_length` bytes, zero until the caller
// writes it, to the target at adapter:target, LUN 0: its data and sense
// allocation lengths, the data at the data area's start; every other byte
// zero.  A length the manager refuses (0, above max_cdb_length) is kept as
// given, for the manager to refuse.
inline RequestBlock request_for(uint8_t adapter, uint8_t target, std::size_t cdb_length, uint32_t data_length,
                                uint8_t sense_length = uint8_t(sense_area_length)) {
    RequestBlock srb;
    srb.bytes[srb_command] = command_execute_io;
    srb.bytes[srb_adapter] = adapter;
    srb.bytes[srb_target] = target;
    srb.bytes[srb_sense_length] = sense_length;
    srb.bytes[srb_cdb_length] = uint8_t(cdb_length);
    srb.set_data_length(data_length);
    return srb;
}

// The same with the CDB written.
inline RequestBlock request_for(uint8_t adapter, uint8_t target, std::span<const uint8_t> cdb, uint32_t data_length,
                                uint8_t sense_length = uint8_t(sense_area_length)) {
    RequestBlock srb = request_for(adapter, target, cdb.size(), data_length, sense_length);
    for (std::size_t i = 0; i < cdb.size() && i < max_cdb_length; ++i) srb.bytes[srb_cdb + i] = cdb[i];
    return srb;
}

}  // namespace orv7::hosts
