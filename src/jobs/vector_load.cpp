// Vector load: the vector area of an image into the device.
#include <algorithm>
#include <string_view>

#include "console/messages.h"
#include "console/screen_control.h"
#include "console/trace_dump.h"
#include "driver/program.h"
#include "driver/settings.h"
#include "header/download_header.h"
#include "image/srec_reader.h"
#include "image/transfer.h"
#include "jobs/job_steps.h"
#include "jobs/jobs.h"
#include "platform/files.h"
#include "scsi/commands.h"

namespace orv7::jobs {

namespace {

constexpr const char* tag = "[vect_load]";
constexpr uint32_t header_size = 64;
// S-records below this address form the vector area.
constexpr uint32_t vector_area_end = 0x4000;
// Binary blocks that begin in the file's first 0x8000 bytes are sent.
constexpr uint32_t binary_area_end = 0x8000;

// The label of a line's format, or empty to keep the last one.
std::string_view format_label(const char* line) {
    if (line[0] == 'S' && line[1] == '1') return "S19   ";
    if (line[0] == 'S' && line[1] == '2') return "S28   ";
    if (line[0] == 'S' && line[1] == '3') return "S37   ";
    if (line[0] == '#') return "Vorsel";
    if (line[0] == ':') return "Intel ";
    return {};
}

void load_srecords(const std::string& name) {
    auto& s = driver::settings;
    auto& t = image::transfer;

    const uint16_t r = scsi::write_buffer(s.scsi_id, s.buffer_mode, s.buffer_id, 0, header_size);
    if (r != 0 && s.no_device == 0) console::exit_message(28, tag);
    t.fill_position = 0;
    t.block_address = header_size;
    if (s.trace_data == 1) console::dump_data();

    platform::InputFile input;
    if (!input.open(name)) console::exit_message(1, name);
    std::string_view label;
    char line[image::line_piece_size];
    for (;;) {
        const int got = input.read_line(line, sizeof line);
        if (got < 0) console::exit_message(7, tag);
        if (got == 0) break;
        if (s.trace_data == 1) {
            if (std::string_view l = format_label(line); !l.empty()) label = l;
            console::set_color(console::red);
            console::locate(53, 20);
            console::textf("[%6.6s]", std::string(label).c_str());
        }
        if (line[0] == 'S') {
            const uint16_t type = image::chk_motolora(line);
            if (type >= 1 && type <= 3 && t.record_address < vector_area_end) image::store_data(type, line);
        }
        steps::show_reading();
    }
    if (!input.close()) console::exit_message(12, name);
}

void load_binary(const std::string& name) {
    auto& s = driver::settings;
    auto& t = image::transfer;
    steps::show_format_label("Binary");

    platform::InputFile input;
    if (!input.open(name)) console::exit_message(1, name);
    t.record_address = 0;
    t.block_address = 0;
    uint32_t offset = 0;
    for (;;) {
        const long n = input.read(image::line_buffer.data(), s.step_size);
        if (n < 0) console::exit_message(7, tag);
        if (n == 0) break;
        // A short last chunk is sent with zeros behind the bytes read.
        std::fill(image::line_buffer.begin() + n, image::line_buffer.begin() + s.step_size, uint8_t(0));
        std::copy_n(image::line_buffer.begin(), s.step_size, image::staging_buffer.begin());
        std::copy_n(image::line_buffer.begin(), s.step_size, driver::image_buffer.begin() + offset);
        steps::show_reading();
        if (t.record_address < binary_area_end) offset = image::send_block(offset);
        t.record_address += uint32_t(n);
    }
    if (!input.close()) console::exit_message(12, name);
}

}  // namespace

void vect_load() {
    const auto& s = driver::settings;
    const std::string& name = driver::names.input_names[0];

    steps::wait_until_ready(tag);
    steps::ready_device();
    header::read_rev(nullptr);
    steps::show_file_line(name);
    image::fill_image(0, uint32_t(2) * s.step_size, s.fill_byte);

    if (s.binary_input == 0) load_srecords(name);
    else load_binary(name);

    steps::clear_reading();
}

}  // namespace orv7::jobs
