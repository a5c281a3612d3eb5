// Ending the process.  A run ends by throwing one ProcessEnd, caught only
// by the driver: the end routine (exit_message and the file ends below), the
// usage screen and the Esc key throw it.  A routine that meets a failure
// draws what it draws today (the hex digits it could not read, its trace
// row), then throws the end as a value: the message code, the tag, and the
// reason lines that go with it.  Nothing is stored and nothing drawn on the
// way up; the driver draws the end line and says the reasons, once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv7::platform {

constexpr int exit_normal = 0;
constexpr int exit_failure = 1;
constexpr int exit_escape = 2;
constexpr int exit_no_memory = 99;
// Ended by signal N: the shell's status of a process that died of it.
constexpr int exit_status_of_signal(int signal_number) { return 128 + signal_number; }

// The end line's messages by their place in the message table (the table's
// texts are the console's).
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

// The codes after which the device's sense data is worth showing: the
// device was addressed and failed.
constexpr bool is_device_failure(uint16_t code) {
    return code >= msg_scsi_id_abnormal && code <= msg_scsi_command_error;
}

struct ProcessEnd {
    int status;
    int message = -1;   // the end routine's message code, when it ended the run
    std::string tag;    // the end line's tag or name before the message ("[main]", a file name)
    // Reason lines ("orv7dl: " goes before each): those said as the failure
    // was met, before the end line, and those said after it.
    std::vector<std::string> said_before;
    std::vector<std::string> said_after;
    // Thrown by the end routine: the ending signals are held from the throw
    // until the driver has drawn the end line, so that a signal during the
    // unwinding finds the end line drawn.
    bool signals_held = false;
};

[[noreturn]] inline void end_process(int status, int message = -1, std::string tag = {}) {
    ProcessEnd end{status, message, std::move(tag), {}, {}, false};
    throw end;
}

// The end routine: ends the run with `code` and `text` (the tag or file
// name before the message); exit status 0 for msg_normal_end, 1 for every
// other code.  The driver draws the end line and, for a device failure
// (is_device_failure), shows the device's sense data after it.
[[noreturn]] void exit_message(uint16_t code, std::string_view text);
// The same, with the reason line that says what failed, said before the
// end line as the failure is met.
[[noreturn]] void exit_message_saying(uint16_t code, std::string_view text, std::string reason);
// The same, with the reason line said after the end line.
[[noreturn]] void end_with_reason(uint16_t code, std::string_view text, std::string reason);

// "<name>: <the system's text for error>" (strerror; a name that is no
// file name, such as a switch word, says so), the name shown as the screen
// shows it so that a name cannot drive the terminal.
std::string file_reason(std::string_view name, int error);

// A file could not be used as it should: the end line with `code` and the
// name, and after it (when `reason` says something) "orv7dl: NAME: REASON".
[[noreturn]] void end_on_file_reason(uint16_t code, std::string_view name, std::string_view reason);

// A file failed: the end line with `code` and `text_given`, and after it the
// reason line (file_reason).  `error` is the errno of the failed call, taken
// by the caller before anything else can change it.
[[noreturn]] void end_on_file(uint16_t code, std::string_view name, std::string_view text_given, int error);

// Lets through the ending signals an end routine's throw held.
void let_ending_signals_through(const ProcessEnd& end);

}  // namespace orv7::platform
