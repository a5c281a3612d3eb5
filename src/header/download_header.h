// The 64-byte download header: the first record of a download file and of
// the image the device receives, and the record upload and disk read write
// at the start of their binary output.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/files.h"
#include "state/records.h"
#include "state/settings.h"

namespace orv7::console {
class StatusPanel;
}

namespace orv7::header {

using state::header_size;

// Where each field of the header lies.  The rest is text: "DOWNLOAD", the
// '/' before the revision and the model name from byte 31 on.
namespace field {
constexpr std::size_t date = 8;             // "YYYY.MM.DD"
constexpr std::size_t date_size = 10;
constexpr std::size_t code_id = 18;         // the buffer id, one byte
constexpr std::size_t oem_code = 19;        // two upper-case hex digits
constexpr std::size_t revision = 22;        // four characters
constexpr std::size_t revision_size = 4;
constexpr std::size_t micro_address = 26;   // 16 bits, big-endian
constexpr std::size_t micro_length = 28;    // 24 bits, big-endian
}  // namespace field

// Where the firmware starts in the image: just past the header.
constexpr uint16_t micro_address = 0x40;

// A vector load's header carries this character in every place of its date
// field; a device saves the firmware behind such a header into its vector
// area instead of its memory.
constexpr uint8_t vector_date_mark = '7';
bool is_vector_header(std::span<const uint8_t> header);

// Lays the header's text down with `revision` (four characters) in its
// field; every other field holds its placeholder until put.
void lay_down(state::HeaderRecord& header, std::string_view revision);
// The eight digits of the date text into the date field (its dots stay).
void put_date(state::HeaderRecord& header, const state::ClockTexts& clock);
void put_code_id(state::HeaderRecord& header, const state::RunSettings& settings);
void put_oem_code(state::HeaderRecord& header, const state::RunSettings& settings);
// The micro address and `length` as the micro length.
void put_micro_fields(state::HeaderRecord& header, uint32_t length);

// Builds the job's header (download: read from `input`) and places it at the
// start of the image buffer, where the transfer's first block gathers
// (`transfer`: stored_count and fill_position); the panel shows the
// progress.  Ends with msg_not_download_file when a download file does not
// begin with "D".
void read_rev(state::Run& run, state::TransferState& transfer, console::StatusPanel& panel,
              platform::InputFile* input);
// The header of upload and disk read, stamped with the date and revision.
void make_up_header(state::Run& run);

// The input's words do not sum to 0: "NAME: the header and image sum to
// 0xNNNN, not 0", or, for a header an upload wrote ("UP" for the revision),
// that it is an upload's file, or for S-record text read as binary that /IT
// reads it.  Ends the run with msg_transfer_sum_abnormal.
[[noreturn]] void end_on_input_sum(const state::Run& run, const state::TransferState& transfer, const char* tag);

// The input is no download file: says so and what one begins with, then
// ends the run with msg_not_download_file.
[[noreturn]] void end_on_not_download_file(const state::FileNames& names);

}  // namespace orv7::header
