// The message table and the end routine.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace orv7::console {

// The end line's messages by their place in message_table.
enum MessageCode : uint16_t {
    msg_normal_end = 0,
    msg_dont_open = 1,               // "<name> don't open."
    msg_dont_save = 2,
    msg_file_format_different = 3,
    msg_address_abnormal = 4,
    msg_abnormal_data_input = 5,
    msg_option_abnormal = 6,
    msg_read_error = 7,
    msg_write_error = 8,
    msg_file_name_unusable = 9,
    msg_backup_not_deleted = 10,
    msg_backup_not_saved = 11,
    msg_dont_close = 12,
    msg_dont_delete = 13,
    msg_dont_treat = 14,
    msg_drive_abnormal = 15,
    msg_asc_to_hex_abnormal = 16,
    msg_hex_to_asc_abnormal = 17,
    msg_line_sum_abnormal = 18,
    msg_source_file_abnormal = 19,
    msg_escape = 20,
    msg_total_sum_abnormal = 21,
    msg_message_abnormal = 22,
    msg_scsi_id_abnormal = 23,
    msg_scsi_phase_error = 24,
    msg_device_not_connected = 25,
    msg_device_info_abnormal = 26,
    msg_scsi_definition_abnormal = 27,
    msg_scsi_command_error = 28,
    msg_abnormal_data_picked_up = 29,
    msg_revision_overflow = 30,
    msg_file_exists = 31,
    msg_revision_not_exist = 32,
    msg_odc_sum_abnormal = 33,
    msg_transfer_sum_abnormal = 34,
    msg_manager_not_found = 35,
    msg_not_download_file = 36,
    msg_revision_undefined = 37,
    msg_media_not_supported = 38,
};

constexpr std::size_t message_count = std::size_t(msg_media_not_supported) + 1;
extern const std::array<const char*, message_count> message_table;

// The codes after which the device's sense data is worth showing: the
// device was addressed and failed.
constexpr bool is_device_failure(uint16_t code) {
    return code >= msg_scsi_id_abnormal && code <= msg_scsi_command_error;
}

// Writes the end line and ends the run (exit status 0 for msg_normal_end, 1
// for every other code) with a ProcessEnd that carries the code; the driver
// shows the device's sense data after the end line for device failures
// (is_device_failure).
[[noreturn]] void exit_message(uint16_t code, std::string_view text);

// n + 1 bell characters.
void beep(int n);

// Code page 932 marks of the end line.
constexpr std::string_view circle_mark = "(\x81\x9B)";
constexpr std::string_view cross_mark = "(\x81\x7E)";

}  // namespace orv7::console
