#include <algorithm>
#include <cstring>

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
#include "platform/files.h"
#include "scsi/commands.h"

namespace orv7::jobs {

namespace {

using state::image_buffer;
using state::settings;
using state::transfer;

// The device commands carry 24-bit offsets: a larger image would wrap onto
// the start of the device's buffer.
constexpr uint32_t largest_download = 0x1000000;
constexpr uint32_t first_firmware_address = 0x8000;

void send_header_alone() {
    transfer.block_sum = 0;
    std::memcpy(state::staging_buffer.data(), image_buffer.data(), 64);
    for (std::size_t i = 0; i < 64; i += 2) {
        const uint32_t w = uint32_t(image_buffer[i]) << 8 | image_buffer[i + 1];
        transfer.sent_sum += w;
        transfer.block_sum += w;
    }
    if (settings.trace_data == 1) show_sum_lines();
    uint16_t result = scsi::write_buffer(settings.scsi_id, settings.buffer_mode, settings.buffer_id, 0, 64);
    if (settings.no_device == 1) result = 0;
    if (result != 0) console::exit_message(28, "[down_load]");
    transfer.block_address = 64;
    if (settings.trace_data == 1) console::dump_data();
}

void binary_path(platform::InputFile& input, const std::string& name) {
    show_format_label("Binary");
    if (transfer.block_address == 0) send_header_alone();
    uint32_t offset = 0;
    for (;;) {
        const long n = read_chunk(input, "[down_load]");
        if (n == 0) break;
        place_chunk(offset);
        if (settings.fast_mode == 0) show_reading();
        if (transfer.record_address + settings.vector_address < settings.rom_size)
            offset = image::send_block(offset);
        transfer.record_address += uint32_t(n);
    }
    close_input(input, name);
}

void srecord_path(const std::string& name) {
    platform::InputFile text;
    if (!text.open(name)) console::exit_message(1, name);
    char piece[state::line_piece_size];
    while (read_piece(text, piece, "[down_load]")) {
        if (piece[0] == 'S') {
            const uint16_t type = image::chk_motolora(piece);
            if (type >= 1 && type <= 3 && transfer.record_address >= first_firmware_address)
                image::store_data(type, piece);
        }
        if (settings.fast_mode == 0) show_reading();
    }
    close_input(text, name);
}

}  // namespace

void down_load() {
    if (settings.rom_size > largest_download) console::exit_message(4, "[down_load]");
    ready_device();

    const std::string& name = state::names.input_names[0];
    platform::InputFile input;
    if (!input.open(name)) console::exit_message(1, name);
    header::read_rev(&input);
    show_file_name(name);
    image::fill_image(0, 2u * settings.step_size, settings.fill_byte);

    if (settings.binary_input == 1) {
        binary_path(input, name);
    } else {
        srecord_path(name);
        close_input(input, name);
    }
    clear_reading();
    // Without the closing command the device saved nothing: the operator
    // must not read "Normal end." then.
    if (transfer.commits == 0) console::exit_message(19, "[down_load]");
}

}  // namespace orv7::jobs
