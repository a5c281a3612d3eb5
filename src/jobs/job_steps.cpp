#include "jobs/job_steps.h"

#include <algorithm>
#include <cstring>

#include "console/messages.h"
#include "console/screen_control.h"
#include "console/status_panel.h"
#include "console/trace_dump.h"
#include "state/records.h"
#include "state/settings.h"
#include "image/transfer.h"
#include "scsi/commands.h"

namespace orv7::jobs {

using state::settings;

void ready_device() {
    scsi::test_unit_ready(settings.scsi_id);
    scsi::test_unit_ready(settings.scsi_id);
    scsi::request_sense(settings.scsi_id);
    console::dump_data();
}

void show_file_name(const std::string& name) {
    console::set_color(console::green);
    console::locate(23, 20);
    const std::string shown = console::fit_name(name, 12);
    console::text("filename = [");
    console::raw(std::string(shown.size() < 12 ? 12 - shown.size() : 0, ' ') + shown);
    console::textf("](%03d)", 1);
}

void show_format_label(const char* label) {
    console::set_color(console::red);
    console::locate(53, 20);
    console::textf("[%6s]", label);
}

void show_reading() {
    console::set_color(console::cyan);
    console::locate(62, 20);
    console::text("(reading)");
}

void clear_reading() {
    console::set_color(console::normal);
    console::locate(62, 20);
    console::text("         ");
}

void show_sum_lines() {
    const auto& t = state::transfer;
    console::show_sum_lines(t.sent_sum, t.transfer_length, t.block_sum);
}

long read_chunk(platform::InputFile& input, const char* tag, uint32_t size) {
    if (size == 0) size = settings.step_size;
    size = std::min<uint32_t>(size, state::line_buffer_size);
    const long n = input.read(state::line_buffer.data(), size);
    if (n < 0) console::exit_message(7, tag);
    const int fill = image::fill_pattern_byte(settings.fill_byte);
    std::fill(state::line_buffer.begin() + n, state::line_buffer.begin() + size,
              uint8_t(fill < 0 ? 0xFF : fill));
    return n;
}

void place_chunk(uint32_t offset) {
    const uint32_t step = settings.step_size;
    std::memcpy(state::staging_buffer.data(), state::line_buffer.data(), step);
    std::memcpy(state::image_buffer.data() + offset, state::line_buffer.data(), step);
}

bool read_piece(platform::InputFile& input, char* piece, const char* tag) {
    const int r = input.read_line(piece, state::line_piece_size);
    if (r < 0) console::exit_message(7, tag);
    return r > 0;
}

void close_input(platform::InputFile& input, const std::string& name) {
    if (!input.close()) console::exit_message(12, name);
}

}  // namespace orv7::jobs
