#include "header/download_header.h"

#include <cstring>
#include <string_view>

#include "console/banners.h"
#include "console/messages.h"
#include "console/status_panel.h"
#include "state/records.h"
#include "state/settings.h"
#include "console/hex.h"

namespace orv7::header {

namespace {

using state::settings;

// The record is laid down as text first; only its first 64 bytes are kept.
void lay_down(std::string_view version_field, std::string_view revision_field) {
    std::string text;
    text += "DOWNLOAD";
    text += "1995.01.01";
    text += " ";
    text += version_field;
    text += "/";
    text += revision_field;
    text += "_";
    text += "_";
    text += "___";
    text += " M7406           ";
    text += std::string(18, ' ') + "\n";
    std::memcpy(state::download_header.data(), text.data(), state::download_header.size());
}

void put_common_fields() {
    state::download_header[18] = uint8_t(settings.buffer_id);
    state::download_header[19] = uint8_t(console::to_asc((settings.oem_code >> 4) & 0x0F));
    state::download_header[20] = uint8_t(console::to_asc(settings.oem_code & 0x0F));
    state::download_header[26] = 0x00;
    state::download_header[27] = 0x40;
    state::download_header[28] = uint8_t(state::micro_length >> 16);
    state::download_header[29] = uint8_t(state::micro_length >> 8);
    state::download_header[30] = uint8_t(state::micro_length);
}

}  // namespace

void read_rev(platform::InputFile* input) {
    lay_down("80", "0001");
    put_common_fields();
    if (settings.job_type == 7) std::memset(state::download_header.data() + 8, '7', 10);
    if (settings.job_type == 2 && input) {
        // Bytes a short file does not supply keep their built values.
        if (input->read(state::download_header.data(), state::download_header.size()) < 0)
            console::exit_message(7, "[down_load]");
        if (state::download_header[0] != 'D') console::exit_message(36, "[read_rev]");
    }
    auto& t = state::transfer;
    t.stored_count = 64;
    t.fill_position = 0;
    for (uint8_t byte : state::download_header) state::image_buffer[t.fill_position++] = byte;
    console::show_progress();
}

void make_up_header() {
    lay_down("00", "UP  ");
    const auto& date = state::date_text;
    const int digits[8][2] = {{8, 0}, {9, 1}, {10, 2}, {11, 3}, {13, 5}, {14, 6}, {16, 8}, {17, 9}};
    for (const auto& d : digits) state::download_header[std::size_t(d[0])] = uint8_t(date[std::size_t(d[1])]);
    put_common_fields();
    state::download_header[24] = uint8_t(settings.firmware_revision[2]);
    state::download_header[25] = uint8_t(settings.firmware_revision[3]);
}

}  // namespace orv7::header
