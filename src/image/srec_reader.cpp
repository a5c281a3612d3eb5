#include "image/srec_reader.h"

#include <cstring>

#include "platform/process_end.h"
#include "console/screen_control.h"
#include "console/status_panel.h"
#include "state/records.h"
#include "state/settings.h"
#include "console/hex.h"
#include "image/transfer.h"
#include "platform/screen.h"

namespace orv7::image {

namespace {

bool hex_pair(char high, char low) {
    return console::detail::hex_digit_value[static_cast<unsigned char>(high)] >= 0 &&
           console::detail::hex_digit_value[static_cast<unsigned char>(low)] >= 0;
}

// The pair as the hex conversion is handed it: text bytes sign-extended.
HexFault fault_of(char high, char low) {
    return {true, uint16_t(int16_t(static_cast<signed char>(high))), uint16_t(int16_t(static_cast<signed char>(low)))};
}

void fail_on_hex(DecodedRecord& d, HexFault fault) {
    d.code = platform::msg_asc_to_hex_abnormal;
    d.tag = "[to_hex]";
    d.hex = fault;
}

}  // namespace

std::string decoded_reason(const DecodedRecord& d, const state::RunSettings& s, std::string_view input) {
    if (d.hex.present) return console::to_hex_reason(d.hex.high, d.hex.low, input);
    if (d.code == platform::msg_file_format_different)
        return console::shown_name(input) + ": a line that is no S-record (S-record lines begin with \"S\")";
    if (d.code == platform::msg_address_abnormal)
        return console::shown_name(input) + platform::format(": an S-record at 0x%X runs past the image's end "
                                                             "at 0x%X (the size a /S switch sets)",
                                                             unsigned(d.address), unsigned(s.rom_size));
    return {};
}

DecodedRecord decode_record(const char* line, std::size_t length, const state::RunSettings& s) {
    DecodedRecord d;
    SrecRecord& record = d.record;
    record.line = line;
    record.length = length;
    const char kind = length > 1 ? line[1] : '\0';
    const bool data_record = line[0] == 'S' && (kind == '1' || kind == '2' || kind == '3');
    const std::size_t address_bytes = data_record ? std::size_t(kind - '0') + 1 : 0;
    const std::size_t head = 1 + address_bytes;   // count and address
    uint8_t field[1 + 4];

    // The usual record, in one walk: count and address, then the 16 data
    // bytes.  A NUL among the bytes read is no hex digit, so a record that
    // passes here holds none.
    if (data_record && length >= 2 + 2 * (head + 16) && console::decode_hex_pairs(line + 2, field, head) &&
        console::decode_hex_16(line + 2 + 2 * head, record.data)) {
        record.data_decoded = true;
        record.type = uint16_t(kind - '0');
    } else {
        // Anything else as a line that ends at its first NUL, pair by pair
        // where need be, so that what fails is the first pair that fails.
        length = record.length = ::strnlen(line, length);
        auto c = [&](std::size_t i) { return i < length ? line[i] : '\0'; };
        if (c(0) != 'S') {
            d.code = platform::msg_file_format_different;
            d.tag = "[chk_motolora]";
            return d;
        }
        if (!hex_pair('0', c(1))) {
            fail_on_hex(d, fault_of('0', c(1)));
            return d;
        }
        record.type = uint16_t(console::detail::hex_digit_value[static_cast<unsigned char>(c(1))]);
        if (!data_record) return d;
        if (length >= 2 + 2 * (head + 16) && console::decode_hex_pairs(line + 2, field, head) &&
            console::decode_hex_16(line + 2 + 2 * head, record.data)) {
            record.data_decoded = true;
        } else {
            for (std::size_t i = 0; i < head; ++i) {
                if (!hex_pair(c(2 + 2 * i), c(3 + 2 * i))) {
                    fail_on_hex(d, fault_of(c(2 + 2 * i), c(3 + 2 * i)));
                    return d;
                }
                field[i] = uint8_t(console::to_hex_chars(c(2 + 2 * i), c(3 + 2 * i)));
            }
            // The data bytes are left to the store, which reports the
            // first pair that is none (a short record reaches its end).
            const std::size_t start = 2 + 2 * head;
            for (std::size_t k = 0; k < 16 && !d.data_hex.present; ++k)
                if (!hex_pair(c(start + 2 * k), c(start + 2 * k + 1)))
                    d.data_hex = fault_of(c(start + 2 * k), c(start + 2 * k + 1));
        }
    }

    const uint16_t count = uint16_t(field[0] - uint16_t(address_bytes + 1));
    uint32_t address = 0;
    for (std::size_t i = 1; i <= address_bytes; ++i) address = address << 8 | field[i];
    uint32_t at = address;
    if (s.address_shift_mode == 1) at += s.address_shift;
    if (s.address_shift_mode == 2) at -= s.address_shift;
    d.address = at;
    // Judged without wrap-around: a record near the top of the address
    // space must not pass as one near address 0.
    if (uint64_t(count) + at > s.rom_size) {
        d.code = platform::msg_address_abnormal;
        d.tag = "[chk_motolora]";
    }
    return d;
}

SrecRecord examine_record(Transfer& engine, const char* line, std::size_t length) {
    const state::RunSettings& s = engine.run.settings;
    const bool trace = engine.panel.mode().trace_data == 1;
    const char kind = length > 1 ? line[1] : '\0';
    const bool data_record = line[0] == 'S' && (kind == '1' || kind == '2' || kind == '3');
    // The trace shows a data record's line before its fields are judged.
    if (trace && data_record) {
        console::set_color(console::yellow);
        console::locate(2, 21);
        console::raw(std::string_view(line, ::strnlen(line, length)));
        console::set_color(console::normal);
    }
    SrecRecord record;
    uint32_t address = 0;
    if (!decode_usual_record(line, length, s, record, address)) {
        const std::string& input = engine.run.names.input_names[0];
        const DecodedRecord d = decode_record(line, length, s);
        if (d.hex.present) console::detail::to_hex_failed(d.hex.high, d.hex.low, input);
        if (d.code != 0) {
            platform::end_with_reason(d.code, d.tag, decoded_reason(d, s, input));
        }
        record = d.record;
        address = d.address;
    }
    if (data_record) engine.transfer.record_address = address;
    if (trace) console::show_running_address(engine.transfer.block_address + s.step_size);
    return record;
}

uint16_t chk_motolora(Transfer& engine, const char* line) {
    return examine_record(engine, line, std::strlen(line)).type;
}

}  // namespace orv7::image
