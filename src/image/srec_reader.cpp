#include "image/srec_reader.h"

#include <cstring>

#include "console/messages.h"
#include "console/reasons.h"
#include "console/screen_control.h"
#include "console/status_panel.h"
#include "state/records.h"
#include "state/settings.h"
#include "console/hex.h"
#include "image/transfer.h"
#include "platform/screen.h"

namespace orv7::image {

SrecRecord examine_record(Transfer& engine, const char* line, std::size_t length) {
    SrecRecord record;
    record.line = line;
    record.length = length;
    const state::RunSettings& s = engine.run.settings;
    const state::RunMode& mode = engine.panel.mode();
    const std::string& input = engine.run.names.input_names[0];
    state::TransferState& transfer = engine.transfer;
    const char kind = length > 1 ? line[1] : '\0';
    const bool data_record = line[0] == 'S' && (kind == '1' || kind == '2' || kind == '3');
    const std::size_t address_bytes = data_record ? std::size_t(kind - '0') + 1 : 0;
    const std::size_t head = 1 + address_bytes;   // count and address
    uint8_t field[1 + 4];

    // The usual record, in one walk: count and address, then the 16 data
    // bytes.  A NUL among the bytes read is no hex digit, so a record that
    // passes here holds none.
    if (data_record && mode.trace_data == 0 && length >= 2 + 2 * (head + 16) &&
        console::decode_hex_pairs(line + 2, field, head) && console::decode_hex_16(line + 2 + 2 * head, record.data)) {
        record.data_decoded = true;
        record.type = uint16_t(kind - '0');
    } else {
        // Anything else as a line that ends at its first NUL, character by
        // character where need be, so that what ends the run is reported.
        length = record.length = ::strnlen(line, length);
        auto c = [&](std::size_t i) { return i < length ? line[i] : '\0'; };
        auto b = [&](std::size_t i) { return uint32_t(console::to_hex_chars(c(i), c(i + 1), input)); };
        if (c(0) != 'S') {
            console::reason_after_end_line(console::shown_name(input) +
                                           ": a line that is no S-record (S-record lines begin with \"S\")");
            console::exit_message(console::msg_file_format_different, "[chk_motolora]");
        }
        record.type = console::to_hex('0', uint16_t(int16_t(static_cast<signed char>(c(1)))), input);
        if (!data_record) {
            if (mode.trace_data == 1) console::show_running_address(transfer.block_address + s.step_size);
            return record;
        }
        if (mode.trace_data == 1) {
            console::set_color(console::yellow);
            console::locate(2, 21);
            console::raw(std::string_view(line, length));
            console::set_color(console::normal);
        }
        if (length >= 2 + 2 * (head + 16) && console::decode_hex_pairs(line + 2, field, head) &&
            console::decode_hex_16(line + 2 + 2 * head, record.data)) {
            record.data_decoded = true;
        } else if (!(length >= 2 + 2 * head && console::decode_hex_pairs(line + 2, field, head))) {
            // Pair by pair, so that the first pair that is no hex number is
            // the one reported.
            for (std::size_t i = 0; i < head; ++i) field[i] = uint8_t(b(2 + 2 * i));
        }
    }

    const uint16_t count = uint16_t(field[0] - uint16_t(address_bytes + 1));
    uint32_t address = 0;
    for (std::size_t i = 1; i <= address_bytes; ++i) address = address << 8 | field[i];
    uint32_t& at = transfer.record_address;
    at = address;
    if (s.address_shift_mode == 1) at += s.address_shift;
    if (s.address_shift_mode == 2) at -= s.address_shift;
    // Judged without wrap-around: a record near the top of the address
    // space must not pass as one near address 0.
    if (uint64_t(count) + at > s.rom_size) {
        console::reason_after_end_line(console::shown_name(input) +
                                       platform::format(": an S-record at 0x%X runs past the image's end at 0x%X "
                                                        "(the size a /S switch sets)",
                                                        unsigned(at), unsigned(s.rom_size)));
        console::exit_message(console::msg_address_abnormal, "[chk_motolora]");
    }

    if (mode.trace_data == 1) console::show_running_address(transfer.block_address + s.step_size);
    return record;
}

uint16_t chk_motolora(Transfer& engine, const char* line) {
    return examine_record(engine, line, std::strlen(line)).type;
}

}  // namespace orv7::image
