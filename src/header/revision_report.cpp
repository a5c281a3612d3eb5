#include "header/revision_report.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "console/banners.h"
#include "console/messages.h"
#include "console/screen_control.h"
#include "state/records.h"
#include "state/settings.h"
#include "header/download_header.h"
#include "console/hex.h"
#include "platform/files.h"

namespace orv7::header {

namespace {

using state::settings;

constexpr uint32_t micro_address = 0x40;
constexpr int16_t report_column = 23;

// Nothing fills the revision number and its suffix; the report shows them
// (empty) and puts the number into the header.
constexpr char revision_number[4] = {0, 0, 0, 0};
constexpr char revision_suffix[3] = {0, 0, 0};

std::string_view c_text(const char* p, std::size_t max) {
    std::size_t n = 0;
    while (n < max && p[n] != 0) ++n;
    return {p, n};
}

char digit(uint32_t value, int shift) { return char(console::to_asc(uint16_t((value >> shift) & 0xF))); }

// The low `count` nibbles of a value, most significant first.
std::string hex_digits(uint32_t value, int count) {
    std::string s;
    for (int i = count - 1; i >= 0; --i) s.push_back(digit(value, 4 * i));
    return s;
}

// The report's own variant of the header record, before its binary bytes.
void build_report_header() {
    const std::string laid = std::string("DOWNLOAD") + "1995.06.09" + " " + "80" + "/" + "0001" + "_" + "_" +
                             "___" + " M7406           " + std::string(18, ' ') + "\n";
    for (std::size_t i = 0; i < state::download_header.size(); ++i) state::download_header[i] = uint8_t(laid[i]);
    const auto& d = state::date_text;
    const std::size_t date_digits[8] = {0, 1, 2, 3, 5, 6, 8, 9};
    const std::size_t header_places[8] = {8, 9, 10, 11, 13, 14, 16, 17};
    for (int i = 0; i < 8; ++i) state::download_header[header_places[i]] = uint8_t(d[date_digits[i]]);
    state::download_header[19] = uint8_t(digit(settings.oem_code, 4));
    state::download_header[20] = uint8_t(digit(settings.oem_code, 0));
    for (int i = 0; i < 4; ++i) state::download_header[std::size_t(22 + i)] = uint8_t(revision_number[i]);
}

void complete_report_header(uint32_t length) {
    state::download_header[18] = uint8_t(settings.buffer_id);
    state::download_header[26] = 0x00;
    state::download_header[27] = 0x40;
    state::download_header[28] = uint8_t(length >> 16);
    state::download_header[29] = uint8_t(length >> 8);
    state::download_header[30] = uint8_t(length);
}

void show_line(int16_t row, std::string_view program_text) {
    console::locate(report_column, row);
    console::text(program_text);
}

// A line with an external name (shown unconverted) between its brackets.
void show_name_line(int16_t row, std::string_view label, std::string_view name) {
    console::locate(report_column, row);
    console::text(label);
    console::raw(name);
    console::text(" ]\n");
}

}  // namespace

void disp_rev(uint16_t) {
    const std::string& file_name = state::names.revision_file_name;
    std::FILE* revision_file = platform::usable_name(file_name) ? std::fopen(file_name.c_str(), "ab") : nullptr;
    if (!revision_file) console::exit_message(1, file_name);
    // Closed on every way out; the normal way checks the close.
    struct Closer {
        std::FILE*& file;
        ~Closer() {
            if (file) std::fclose(file);
        }
    } closer{revision_file};

    build_report_header();
    console::set_color(console::yellow);
    console::locate(report_column, 4);
    console::raw(c_text(reinterpret_cast<const char*>(state::download_header.data()), state::download_header.size()));

    const uint32_t length_before = state::micro_length;
    complete_report_header(length_before);

    const state::RegionSums& s = state::sums;
    const std::string_view revision = c_text(revision_number, sizeof revision_number);
    console::set_color(console::cyan);
    show_line(5, std::string(" 1. Firmware revision [ ") + std::string(revision) + "(" +
                     std::string(c_text(revision_suffix, sizeof revision_suffix)) + ") ]\n");
    show_line(6, " 2. Update day        [ " + std::string(c_text(state::date_text.data(), 10)) + " ]\n");
    show_line(7, " 3. Update time       [ " + std::string(c_text(state::time_text.data(), 8)) + " ]\n");
    show_line(8, " 4. Code ID           [ " + hex_digits(settings.buffer_id, 2) + " ]\n");
    show_line(9, " 5. OEM user code     [ " + hex_digits(settings.oem_code, 2) + " ]\n");
    show_line(10, " 6. Micro address     [ " + hex_digits(micro_address, 4) + " ]\n");
    state::micro_length = settings.rom_size - settings.vector_address;
    show_line(11, " 7. Micro length      [ " + hex_digits(state::micro_length, 6) + " ]\n");

    console::set_color(console::magenta);
    const auto& names = state::names;
    // The file the job writes: the S-record output, or the binary output
    // when there are no S-records (always so for the disk read).
    const std::string& written = settings.no_srec_output == 0 ? names.output_names[0] : names.output_names[1];
    constexpr std::string_view input_label = " 8. Input  filename   [ ";
    constexpr std::string_view output_label = " 9. Output filename   [ ";
    switch (settings.job_type) {
    case 3:
        show_name_line(12, input_label, "ORV-7 [ASPI]");
        show_name_line(13, output_label, written);
        break;
    case 4:
        show_name_line(12, input_label, names.input_names[0]);
        show_name_line(13, output_label, "MO   [ASPI]");
        break;
    case 5:
        show_name_line(12, input_label, "MO   [ASPI]");
        show_name_line(13, output_label, written);
        break;
    default:
        // Download and vector load send a file to the device.
        show_name_line(12, input_label, names.input_names[0]);
        show_name_line(13, output_label, "ORV-7 [ASPI]");
        break;
    }
    std::string sum_file;
    if (settings.job_type == 3 || settings.job_type == 4) sum_file = "ORV7" + std::string(revision) + ".S00";
    show_line(14, "10. SUM    filename   [ " + sum_file + " ]\n");

    console::set_color(console::red);
    show_line(15, "11. Header Check SUM  [ " + hex_digits(state::header_sum, 4) + " ]\n");
    show_line(16, "12. Vector Check SUM  [ " + hex_digits(s.vector_sum, 4) + " ]\n");
    show_line(17, "13. ODC    Check SUM  [ " + hex_digits(s.odc_sum, 4) + "(" + hex_digits(s.odc_fix, 4) + ") ]\n");
    show_line(18, "14. ODD    Check SUM  [ " + hex_digits(s.odd_sum, 4) + " ]\n");
    show_line(19, "15. Total  Check SUM  [ " + hex_digits(s.total_sum, 4) + "(" + hex_digits(s.image_sum, 4) +
                      ") ]\n");
    console::set_color(console::normal);

    // The header's sum is taken once, on the first report; the image sum
    // starts again from it.
    if (!state::revision_reported) {
        state::revision_reported = true;
        state::header_sum = 0;
        state::sums.image_sum = 0;
        for (std::size_t i = 0; i < state::download_header.size(); i += 2) {
            const int32_t word = int32_t(int8_t(state::download_header[i])) * 256 + state::download_header[i + 1];
            state::header_sum += uint32_t(word);
            state::sums.image_sum += uint32_t(word);
        }
    }

    std::FILE* closing = revision_file;
    revision_file = nullptr;
    if (std::fclose(closing) != 0) console::exit_message(12, file_name);
    console::set_color(console::normal);
}

}  // namespace orv7::header
