#include "header/download_header.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "console/banners.h"
#include "console/hex.h"
#include "platform/process_end.h"
#include "console/screen_control.h"
#include "console/status_panel.h"
#include "platform/bytes.h"
#include "platform/screen.h"
#include "state/records.h"
#include "state/settings.h"

namespace orv7::header {

namespace {

uint8_t hex_digit(uint16_t nibble) { return uint8_t(console::to_asc(nibble & 0x0F)); }

}  // namespace

bool is_vector_header(std::span<const uint8_t> header) {
    // Too short a header cannot hold the whole date, and subspan must not reach past its end.
    if (header.size() < field::date + field::date_size) return false;
    const auto date = header.subspan(field::date, field::date_size);
    return std::all_of(date.begin(), date.end(), [](uint8_t c) { return c == vector_date_mark; });
}

void lay_down(state::HeaderRecord& header, std::string_view revision) {
    // The placeholders of the fields put later: a blank code id, "80" for the
    // OEM code, underscores for the micro address and length.  Only the first
    // 64 bytes of the text are kept.
    std::string text = "DOWNLOAD1995.01.01 80/";
    text += revision.substr(0, field::revision_size);
    text.resize(field::revision + field::revision_size, ' ');
    text += "_____ M7406           ";
    text += std::string(18, ' ') + "\n";
    std::memcpy(header.download_header.data(), text.data(), header.download_header.size());
}

void put_date(state::HeaderRecord& header, const state::ClockTexts& clock) {
    // YYYY.MM.DD: the digits only, so the dots of the text stay.
    constexpr std::size_t digits[8] = {0, 1, 2, 3, 5, 6, 8, 9};
    for (std::size_t d : digits) header.download_header[field::date + d] = uint8_t(clock.date_text[d]);
}

void put_code_id(state::HeaderRecord& header, const state::RunSettings& settings) {
    header.download_header[field::code_id] = uint8_t(settings.buffer_id);
}

void put_oem_code(state::HeaderRecord& header, const state::RunSettings& settings) {
    header.download_header[field::oem_code] = hex_digit(settings.oem_code >> 4);
    header.download_header[field::oem_code + 1] = hex_digit(settings.oem_code);
}

void put_micro_fields(state::HeaderRecord& header, uint32_t length) {
    platform::write_be(header.download_header, field::micro_address, 2, micro_address);
    platform::write_be(header.download_header, field::micro_length, 3, length);
}

void read_rev(state::Run& run, state::TransferState& t, console::StatusPanel& panel, platform::InputFile* input) {
    const state::RunSettings& settings = run.settings;
    state::HeaderRecord& header = run.header;
    auto& download_header = header.download_header;
    lay_down(header, "0001");
    put_code_id(header, settings);
    put_oem_code(header, settings);
    put_micro_fields(header, header.micro_length);
    // A vector load's image carries no date.
    if (settings.job_type == state::job_vector_load)
        std::fill_n(download_header.begin() + field::date, field::date_size, vector_date_mark);
    if (settings.job_type == state::job_download && input) {
        // Bytes a short file does not supply keep their built values.
        state::FileTally& tally = run.files.input;
        if (input->position() == 0) tally.restart();
        const long got = input->read(download_header.data(), download_header.size());
        if (got < 0) platform::end_on_file(platform::msg_read_error, run.names.input_names[0], "[down_load]", errno);
        tally.add(download_header.data(), std::size_t(got));
        if (download_header[0] != 'D') end_on_not_download_file(run.names);
    }
    t.stored_count = 64;
    t.fill_position = 0;
    for (uint8_t byte : download_header) run.image_buffer[t.fill_position++] = byte;
    panel.show_progress(t.block_address);
}

void make_up_header(state::Run& run) {
    const state::RunSettings& settings = run.settings;
    state::HeaderRecord& header = run.header;
    // "UP" and the last two characters of the firmware revision.
    const char revision[4] = {'U', 'P', settings.firmware_revision[2], settings.firmware_revision[3]};
    lay_down(header, {revision, sizeof revision});
    put_date(header, run.clock);
    put_code_id(header, settings);
    put_oem_code(header, settings);
    put_micro_fields(header, header.micro_length);
}

void end_on_input_sum(const state::Run& run, const state::TransferState& transfer, const char* tag) {
    const uint32_t sum = transfer.sent_sum;
    const auto& download_header = run.header.download_header;
    const std::string name = console::shown_name(run.names.input_names[0]);
    std::string reason;
    if (download_header[field::revision] == 'U' && download_header[field::revision + 1] == 'P')
        reason = name + ": written by an upload, not a download file; download the file that was released";
    else if (transfer.input_is_srecord_text)
        reason = name + platform::format(" is S-record text: /IT reads it (read as binary, the header and image sum "
                                         "to 0x%04X)",
                                         unsigned(sum & 0xFFFF));
    else
        reason = name + platform::format(": the header and image sum to 0x%04X, not 0", unsigned(sum & 0xFFFF));
    platform::end_with_reason(platform::msg_transfer_sum_abnormal, tag, std::move(reason));
}

void end_on_not_download_file(const state::FileNames& names) {
    platform::end_with_reason(platform::msg_not_download_file, "[read_rev]", console::shown_name(names.input_names[0]) +
                         ": not a download file; a download file begins with its 64-byte header, \"DOWNLOAD\"");
}

}  // namespace orv7::header
