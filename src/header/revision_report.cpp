#include "header/revision_report.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/banners.h"
#include "platform/process_end.h"
#include "console/plain_lines.h"
#include "console/screen_control.h"
#include "state/records.h"
#include "state/settings.h"
#include "header/download_header.h"
#include "header/word_sum.h"
#include "console/hex.h"
#include "platform/files.h"

namespace orv7::header {

namespace {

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

// The report shows the header's text part (up to the empty revision) before
// the code id and the micro fields go in.
void build_report_header(state::Run& run) {
    lay_down(run.header, {revision_number, sizeof revision_number});
    put_date(run.header, run.clock);
    put_oem_code(run.header, run.settings);
}

void complete_report_header(state::Run& run, uint32_t length) {
    put_code_id(run.header, run.settings);
    put_micro_fields(run.header, length);
}

// The report's lines as plain output gives them.
using PlainLines = std::vector<std::string>;

std::string without_line_end(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

void show_line(PlainLines& plain_lines, int16_t row, std::string_view program_text) {
    console::locate(report_column, row);
    console::text(program_text);
    if (console::plain_mode()) plain_lines.push_back(without_line_end(console::plain_text(program_text)));
}

// A line with an external name (shown unconverted) between its brackets.
void show_name_line(PlainLines& plain_lines, int16_t row, std::string_view label, std::string_view name) {
    console::locate(report_column, row);
    console::text(label);
    const std::string shown = console::shown_name(name);
    console::raw(shown);
    console::text(" ]\n");
    if (console::plain_mode()) plain_lines.push_back(console::plain_text(label) + shown + " ]");
}

}  // namespace

void disp_rev(state::Run& run, uint16_t) {
    const state::RunSettings& settings = run.settings;
    state::HeaderRecord& header = run.header;
    const std::string& file_name = run.names.revision_file_name;
    // Appended to in the current folder, which others may be able to write:
    // a link is followed only where the protected-link rule would, and only
    // a regular file is written.
    std::string reason;
    const int fd = platform::open_for_append(file_name, true, reason);
    std::FILE* revision_file = fd >= 0 ? ::fdopen(fd, "ab") : nullptr;
    if (fd >= 0 && !revision_file) {
        reason = std::strerror(errno);
        ::close(fd);
    }
    if (!revision_file) platform::end_on_file_reason(platform::msg_dont_open, file_name, reason);
    // Closed on every way out; the normal way checks the close.
    struct Closer {
        std::FILE*& file;
        ~Closer() {
            if (file) std::fclose(file);
        }
    } closer{revision_file};

    build_report_header(run);
    console::set_color(console::yellow);
    console::locate(report_column, 4);
    // The header's text is the file's: what would drive the terminal is
    // shown as "?".
    const std::string header_text = console::shown_name(
        c_text(reinterpret_cast<const char*>(header.download_header.data()), header.download_header.size()));
    console::raw(header_text);
    PlainLines plain_lines;
    if (console::plain_mode()) plain_lines.emplace_back(header_text);

    const uint32_t length_before = header.micro_length;
    complete_report_header(run, length_before);

    const state::RegionSums& s = run.sums;
    const std::string_view revision = c_text(revision_number, sizeof revision_number);
    console::set_color(console::cyan);
    show_line(plain_lines, 5, std::string(" 1. Firmware revision [ ") + std::string(revision) + "(" +
                     std::string(c_text(revision_suffix, sizeof revision_suffix)) + ") ]\n");
    show_line(plain_lines, 6, " 2. Update day        [ " + std::string(c_text(run.clock.date_text.data(), 10)) + " ]\n");
    show_line(plain_lines, 7, " 3. Update time       [ " + std::string(c_text(run.clock.time_text.data(), 8)) + " ]\n");
    show_line(plain_lines, 8, " 4. Code ID           [ " + hex_digits(settings.buffer_id, 2) + " ]\n");
    show_line(plain_lines, 9, " 5. OEM user code     [ " + hex_digits(settings.oem_code, 2) + " ]\n");
    show_line(plain_lines, 10, " 6. Micro address     [ " + hex_digits(header::micro_address, 4) + " ]\n");
    header.micro_length = settings.rom_size - settings.vector_address;
    show_line(plain_lines, 11, " 7. Micro length      [ " + hex_digits(header.micro_length, 6) + " ]\n");

    console::set_color(console::magenta);
    const auto& names = run.names;
    // The file the job writes: the S-record output, or the binary output
    // when there are no S-records (always so for the disk read).
    const std::string& written = settings.no_srec_output == 0 ? names.output_names[0] : names.output_names[1];
    constexpr std::string_view input_label = " 8. Input  filename   [ ";
    constexpr std::string_view output_label = " 9. Output filename   [ ";
    switch (settings.job_type) {
    case state::job_upload:
        show_name_line(plain_lines, 12, input_label, "ORV-7 [ASPI]");
        show_name_line(plain_lines, 13, output_label, written);
        break;
    case state::job_disk_write:
        show_name_line(plain_lines, 12, input_label, names.input_names[0]);
        show_name_line(plain_lines, 13, output_label, "MO   [ASPI]");
        break;
    case state::job_disk_read:
        show_name_line(plain_lines, 12, input_label, "MO   [ASPI]");
        show_name_line(plain_lines, 13, output_label, written);
        break;
    default:
        // Download and vector load send a file to the device.
        show_name_line(plain_lines, 12, input_label, names.input_names[0]);
        show_name_line(plain_lines, 13, output_label, "ORV-7 [ASPI]");
        break;
    }
    std::string sum_file;
    if (settings.job_type == state::job_upload || settings.job_type == state::job_disk_write)
        sum_file = "ORV7" + std::string(revision) + ".S00";
    show_line(plain_lines, 14, "10. SUM    filename   [ " + sum_file + " ]\n");

    console::set_color(console::red);
    show_line(plain_lines, 15, "11. Header Check SUM  [ " + hex_digits(header.header_sum, 4) + " ]\n");
    show_line(plain_lines, 16, "12. Vector Check SUM  [ " + hex_digits(s.vector_sum, 4) + " ]\n");
    show_line(plain_lines, 17, "13. ODC    Check SUM  [ " + hex_digits(s.odc_sum, 4) + "(" + hex_digits(s.odc_fix, 4) + ") ]\n");
    show_line(plain_lines, 18, "14. ODD    Check SUM  [ " + hex_digits(s.odd_sum, 4) + " ]\n");
    show_line(plain_lines, 19, "15. Total  Check SUM  [ " + hex_digits(s.total_sum, 4) + "(" + hex_digits(s.image_sum, 4) +
                      ") ]\n");
    console::set_color(console::normal);
    console::keep_revision_report(std::move(plain_lines));

    // The header's sum is taken once, on the first report.  The report only
    // shows: the image sum stays as the blocks made it, so that the fix
    // words and the end checks of a run are the same with and without it.
    if (!header.revision_reported) {
        header.revision_reported = true;
        header.header_sum = word_sum(header.download_header);
    }

    std::FILE* closing = revision_file;
    revision_file = nullptr;
    if (std::fclose(closing) != 0) platform::end_on_file(platform::msg_dont_close, file_name, file_name, errno);
    console::set_color(console::normal);
}

}  // namespace orv7::header
