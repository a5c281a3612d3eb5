// Vector load: the vector area of an image into the device.
#include <string_view>

#include "console/messages.h"
#include "console/screen_control.h"
#include "console/trace_dump.h"
#include "state/records.h"
#include "state/settings.h"
#include "header/download_header.h"
#include "image/srec_reader.h"
#include "image/transfer.h"
#include "jobs/job_steps.h"
#include "jobs/jobs.h"
#include "jobs/reading_steps.h"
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

// The label of a line's format, or nullptr to keep the last one.
const char* format_label(const char* line) {
    if (line[0] == 'S' && line[1] == '1') return "S19   ";
    if (line[0] == 'S' && line[1] == '2') return "S28   ";
    if (line[0] == 'S' && line[1] == '3') return "S37   ";
    if (line[0] == '#') return "Vorsel";
    if (line[0] == ':') return "Intel ";
    return nullptr;
}

void load_srecords(const std::string& name) {
    auto& s = state::settings;
    auto& t = state::transfer;

    uint16_t r = scsi::write_buffer(s.scsi_id, s.buffer_mode, s.buffer_id, 0, header_size);
    if (s.no_device == 1) r = 0;
    if (r != 0) console::exit_message(28, tag);
    t.fill_position = 0;
    t.block_address = header_size;
    if (s.trace_data == 1) console::dump_data();

    platform::InputFile input;
    if (!input.open(name)) console::exit_message(1, name);
    const char* label = "";
    char piece[state::line_piece_size];
    while (read_piece(input, piece, tag)) {
        if (s.trace_data == 1) {
            if (const char* l = format_label(piece)) label = l;
            show_format_label(label);
        }
        if (piece[0] == 'S') {
            const uint16_t type = image::chk_motolora(piece);
            if (type >= 1 && type <= 3 && t.record_address < vector_area_end) image::store_data(type, piece);
        }
        if (s.fast_mode == 0) show_reading();
    }
    close_input(input, name);
}

void load_binary(const std::string& name) {
    auto& s = state::settings;
    auto& t = state::transfer;
    show_format_label("Binary");

    platform::InputFile input;
    if (!input.open(name)) console::exit_message(1, name);
    // No header goes first: the file's own bytes go to device offset 0 on.
    t.record_address = 0;
    t.block_address = 0;
    uint32_t offset = 0;
    for (;;) {
        const long n = read_chunk(input, tag);
        if (n == 0) break;
        place_chunk(offset);
        if (s.fast_mode == 0) show_reading();
        if (t.record_address < binary_area_end) offset = image::send_block(offset);
        t.record_address += uint32_t(n);
    }
    close_input(input, name);
}

}  // namespace

void vect_load() {
    const auto& s = state::settings;
    const std::string& name = state::names.input_names[0];

    wait_until_ready(tag);
    ready_device();
    header::read_rev(nullptr);
    show_file_name(name);
    image::fill_image(0, uint32_t(2) * s.step_size, s.fill_byte);

    if (s.binary_input == 0) load_srecords(name);
    else load_binary(name);

    clear_reading();
    // Unlike a download, a vector load may end without the closing command:
    // its binary path never reaches the end test with the usual settings,
    // and the operator's procedures rely on that.
}

}  // namespace orv7::jobs
