#include "emulator/device.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <system_error>

#include "hosts/opcodes.h"
#include "platform/bytes.h"

namespace orv7::emulator {

namespace {

// Standard INQUIRY data: the fixed 36 bytes.
constexpr std::size_t standard_inquiry_length = 36;
// The version byte: SPC-3, or SCSI-2 for a device of old ("scsi2").
constexpr uint8_t version_spc3 = 0x05;
constexpr uint8_t version_scsi2 = 0x02;

// The vital product data pages the devices give, in the order page 0x00
// lists them.
constexpr uint8_t page_supported = 0x00;
constexpr uint8_t page_unit_serial = 0x80;
constexpr uint8_t page_identification = 0x83;
constexpr std::array<uint8_t, 3> vpd_pages{page_supported, page_unit_serial, page_identification};

}  // namespace

Device::Device(StateDir dir, std::string identity_name, InquiryWords words)
    : state_dir_(std::move(dir)), identity_name_(std::move(identity_name)), words_(std::move(words)) {}

Reply Device::execute(std::span<const uint8_t> cdb, std::span<uint8_t> data) {
    if (cdb.empty()) return invalid_field();
    const uint8_t op = cdb[0];
    if (op != hosts::opcode::request_sense) pending_.clear();
    // An opcode of no known length is one the device does not support; a
    // CDB shorter than its length cannot carry the command's fields.
    const std::optional<std::size_t> need = hosts::cdb_length(cdb);
    if (!need) return invalid_opcode();
    if (cdb.size() < *need) return invalid_field();
    try {
        switch (op) {
        case hosts::opcode::request_sense: return request_sense(cdb, data);
        case hosts::opcode::inquiry: return inquiry(cdb, data);
        case hosts::opcode::test_unit_ready: return test_unit_ready();
        // Reservations: the device locks keep runs apart on the emulated
        // bus, and a server's kernel judges them itself.
        case hosts::opcode::reserve6:
        case hosts::opcode::release6: return {};
        default: return command(cdb, data);
        }
    } catch (const std::system_error& e) {
        // The file behind the device failed (disk full, I/O error): the
        // device reports a hardware error rather than pretending success,
        // and says which file and what the system said.
        // (Unless a step on the way said more.)
        if (said_.empty()) say("emulated device: " + state_failure_words(e));
        return check(key_hardware_error, asc_internal_failure);
    }
}

Reply Device::check(uint8_t key, AdditionalSense asc, std::optional<uint32_t> information) {
    pending_ = fixed_sense(key, asc, information);
    return {hosts::status_error, hosts::adapter_ok, hosts::target_check_condition};
}

Reply Device::send(std::span<const uint8_t> bytes, std::span<uint8_t> data) {
    const std::size_t n = std::min(bytes.size(), data.size());
    std::copy_n(bytes.begin(), n, data.begin());
    return bytes.size() > data.size() ? overrun(uint32_t(n)) : moved(n);
}

Reply Device::send_allocated(std::span<const uint8_t> answer, std::span<const uint8_t> cdb, std::span<uint8_t> data) {
    // The allocation length's field, whatever its width, is the opcode
    // table's; the device never sends more than it asks.
    const std::size_t allowed = hosts::allocation_length(cdb, answer.size());
    return send(answer.first(std::min(answer.size(), allowed)), data);
}

std::optional<Identity> Device::identity() {
    if (words_.scsi2) return std::nullopt;
    if (!identity_) {
        identity_ = words_.serial ? identity_of(*words_.serial) : stored_identity(state_dir_, identity_name_);
    }
    return identity_;
}

hosts::DeviceIdentity Device::inquiry_identity(bool with_vpd) {
    hosts::DeviceIdentity answer;
    answer.type = device_type();
    answer.vendor = "ORV7EMU";
    answer.product = product();
    answer.revision = "1.0";
    if (!with_vpd) return answer;
    if (const std::optional<Identity> id = identity()) {
        answer.serial = id->serial;
        static const char digits[] = "0123456789ABCDEF";
        std::string hex;
        for (uint8_t b : id->designator) {
            hex += digits[b >> 4];
            hex += digits[b & 0x0F];
        }
        answer.designator = hex;
    }
    return answer;
}

Reply Device::request_sense(std::span<const uint8_t> cdb, std::span<uint8_t> data) {
    std::vector<uint8_t> sense = pending_.empty() ? fixed_sense(key_no_sense, asc_none) : pending_;
    pending_.clear();
    // DESC: the initiator asks for descriptor format.  (A fault rule's sense
    // is sent as the table gives it.)
    if ((cdb[1] & 0x01) && (sense[0] & 0x7F) == 0x70) sense = descriptor_sense(sense);
    return send_allocated(sense, cdb, data);
}

Reply Device::inquiry(std::span<const uint8_t> cdb, std::span<uint8_t> data) {
    const bool evpd = cdb[1] & 0x01;
    const bool cmddt = cdb[1] & 0x02;
    const uint8_t page = cdb[2];
    // Command support data is gone from the standard; a page code asks for
    // vital product data only.
    if (cmddt || (!evpd && page != 0)) return invalid_field();
    if (evpd) return vital_product_data(page, cdb, data);
    std::array<uint8_t, standard_inquiry_length> answer{};
    answer[0] = device_type();
    answer[1] = removable() ? 0x80 : 0x00;
    answer[2] = words_.scsi2 ? version_scsi2 : version_spc3;
    answer[3] = 0x02;   // response data format 2
    answer[4] = uint8_t(answer.size() - 5);
    std::string text = "ORV7EMU ";
    std::string name = product();
    name.resize(16, ' ');
    text += name + "1.0 ";
    std::memcpy(answer.data() + 8, text.data(), 28);
    return send_allocated(answer, cdb, data);
}

Reply Device::vital_product_data(uint8_t page, std::span<const uint8_t> cdb, std::span<uint8_t> data) {
    if (words_.scsi2 || std::find(vpd_pages.begin(), vpd_pages.end(), page) == vpd_pages.end()) return invalid_field();
    std::vector<uint8_t> answer{device_type(), page, 0, 0};
    if (page == page_supported) {
        answer.insert(answer.end(), vpd_pages.begin(), vpd_pages.end());
    } else {
        std::optional<Identity> id;
        try {
            id = identity();
        } catch (const std::system_error& e) {
            say("emulated device: " + std::string(e.what()) + "; its identity was not given");
            throw;
        }
        if (page == page_unit_serial) {
            answer.insert(answer.end(), id->serial.begin(), id->serial.end());
        } else {
            // One designator: binary code set, logical unit association,
            // NAA, 8 bytes.
            const uint8_t head[4] = {0x01, 0x03, 0x00, uint8_t(id->designator.size())};
            answer.insert(answer.end(), std::begin(head), std::end(head));
            answer.insert(answer.end(), id->designator.begin(), id->designator.end());
        }
    }
    platform::write_be(answer, 2, 2, uint32_t(answer.size() - 4));
    return send_allocated(answer, cdb, data);
}

}  // namespace orv7::emulator
