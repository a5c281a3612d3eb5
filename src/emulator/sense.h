// Sense data of the emulated devices: fixed format, 18 bytes; and the
// sense keys by name, for every layer that reads or makes sense data.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orv7::emulator {

// Sense keys.
constexpr uint8_t key_no_sense = 0x0;
constexpr uint8_t key_not_ready = 0x2;
constexpr uint8_t key_medium_error = 0x3;
constexpr uint8_t key_hardware_error = 0x4;
constexpr uint8_t key_illegal_request = 0x5;
constexpr uint8_t key_unit_attention = 0x6;
constexpr uint8_t key_aborted_command = 0xB;
constexpr uint8_t key_miscompare = 0xE;

// Additional sense code and qualifier pairs.
struct AdditionalSense {
    uint8_t code;
    uint8_t qualifier;
};
constexpr AdditionalSense asc_none{0x00, 0x00};
constexpr AdditionalSense asc_becoming_ready{0x04, 0x01};
constexpr AdditionalSense asc_initializing_required{0x04, 0x02};
constexpr AdditionalSense asc_write_error{0x0C, 0x00};
constexpr AdditionalSense asc_read_error{0x11, 0x00};
constexpr AdditionalSense asc_parameter_length{0x1A, 0x00};
constexpr AdditionalSense asc_miscompare_verify{0x1D, 0x00};
constexpr AdditionalSense asc_invalid_opcode{0x20, 0x00};
constexpr AdditionalSense asc_lba_out_of_range{0x21, 0x00};
constexpr AdditionalSense asc_invalid_field_cdb{0x24, 0x00};
constexpr AdditionalSense asc_invalid_field_parameters{0x26, 0x00};
constexpr AdditionalSense asc_saving_unsupported{0x39, 0x00};
constexpr AdditionalSense asc_medium_not_present{0x3A, 0x00};
constexpr AdditionalSense asc_internal_failure{0x44, 0x00};
constexpr AdditionalSense asc_removal_prevented{0x53, 0x02};

constexpr std::size_t fixed_sense_length = 18;

// Fixed-format sense: response code 0x70, or 0xF0 (valid bit) when an
// information field (the failing address) goes with it; key at byte 2,
// additional length 10 at byte 7, ASC and ASCQ at bytes 12 and 13.
std::vector<uint8_t> fixed_sense(uint8_t key, AdditionalSense asc, std::optional<uint32_t> information = std::nullopt);

// The same sense in descriptor format (response code 0x72), for a REQUEST
// SENSE that asks for it: key, ASC and ASCQ in the head, the information
// field, when valid, in an information descriptor.
std::vector<uint8_t> descriptor_sense(std::span<const uint8_t> fixed);

}  // namespace orv7::emulator
