#include "image/srec_reader.h"

#include <cstring>

#include "console/messages.h"
#include "console/screen_control.h"
#include "console/status_panel.h"
#include "state/records.h"
#include "state/settings.h"
#include "console/hex.h"
#include "image/transfer.h"

namespace orv7::image {

uint16_t chk_motolora(const char* line) {
    const std::size_t length = std::strlen(line);
    // Characters past the end of the line read as its terminator, so a short
    // record fails in to_hex and never reads beyond the line.
    auto c = [&](std::size_t i) { return i < length ? line[i] : '\0'; };
    auto b = [&](std::size_t i) { return uint32_t(console::to_hex_chars(c(i), c(i + 1))); };

    if (c(0) != 'S') console::exit_message(console::msg_file_format_different, "[chk_motolora]");
    const uint16_t type = console::to_hex('0', uint16_t(int16_t(static_cast<signed char>(c(1)))));
    const char kind = c(1);
    const state::RunSettings& s = state::settings;

    if ((kind == '1' || kind == '2' || kind == '3') && s.trace_data == 1) {
        console::set_color(console::yellow);
        console::locate(2, 21);
        console::raw(std::string_view(line, length));
        console::set_color(console::normal);
    }

    if (kind == '1' || kind == '2' || kind == '3') {
        uint16_t count;
        uint32_t address;
        const std::size_t address_bytes = std::size_t(kind - '0') + 1;
        uint8_t field[5];
        if (length >= 4 + 2 * address_bytes && console::decode_hex_pairs(line + 2, field, 1 + address_bytes)) {
            // The usual record: count and address decoded in one go.
            count = uint16_t(field[0] - uint16_t(address_bytes + 1));
            address = 0;
            for (std::size_t i = 1; i <= address_bytes; ++i) address = address << 8 | field[i];
        } else if (kind == '1') {
            count = uint16_t(b(2) - 3);
            address = (b(4) << 8) + b(6);
        } else if (kind == '2') {
            count = uint16_t(b(2) - 4);
            address = (b(4) << 16) + (b(6) << 8) + b(8);
        } else {
            count = uint16_t(b(2) - 5);
            address = (b(4) << 24) + (b(6) << 16) + (b(8) << 8) + b(10);
        }
        uint32_t& record = state::transfer.record_address;
        record = address;
        if (s.address_shift_mode == 1) record += s.address_shift;
        if (s.address_shift_mode == 2) record -= s.address_shift;
        // Judged without wrap-around: a record near the top of the address
        // space must not pass as one near address 0.
        if (uint64_t(count) + record > s.rom_size) console::exit_message(console::msg_address_abnormal, "[chk_motolora]");
    }

    if (s.trace_data == 1) {
        console::show_running_address(state::transfer.block_address + s.step_size);
    }
    return type;
}

}  // namespace orv7::image
