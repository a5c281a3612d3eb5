// Disk write: a download file into all four firmware areas of the MO medium.
#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>

#include "console/messages.h"
#include "console/screen_control.h"
#include "console/status_panel.h"
#include "state/records.h"
#include "state/settings.h"
#include "header/download_header.h"
#include "image/sent_copy.h"
#include "image/transfer.h"
#include "jobs/job_steps.h"
#include "jobs/jobs.h"
#include "jobs/media_table.h"
#include "jobs/reading_steps.h"
#include "jobs/verify.h"
#include "platform/files.h"
#include "scsi/commands.h"

namespace orv7::jobs {

namespace {

constexpr const char* tag = "[disk_write]";
constexpr uint32_t piece_size = 4096;
using header::header_size;

// The input must hold the whole image before anything is written: a short
// file would leave all four areas with a truncated image.  Only a regular
// file can be measured beforehand.
void check_input_size(const std::string& name) {
    const auto& s = state::settings;
    if (s.vector_address >= s.rom_size) return;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(name, ec)) return;
    const auto size = std::filesystem::file_size(name, ec);
    const uint64_t needed = header_size + uint64_t(s.rom_size - s.vector_address);
    if (ec || size < needed) console::exit_message(console::msg_source_file_abnormal, tag);
}

void write_binary(platform::InputFile& input, const Medium& medium) {
    auto& s = state::settings;
    auto& t = state::transfer;
    const std::string& name = state::names.input_names[0];

    show_format_label("Binary");

    // The header's words are summed for the trace display only; the header
    // is not written to the medium.
    if (t.block_address == 0) stage_header();
    t.block_address = s.vector_address;

    const long got = read_chunk(input, tag, header_size);
    if (got < 4 || std::memcmp(state::line_buffer.data(), "DOWN", 4) != 0)
        console::exit_message(console::msg_not_download_file, "[read_rev]");
    check_input_size(name);

    const uint32_t count = piece_size / medium.block_length;
    std::array<uint32_t, 4> area = medium.area_start;
    do {
        const long n = read_chunk(input, tag, piece_size);
        if (n == 0) break;
        console::show_mode();
        std::copy_n(state::line_buffer.begin(), piece_size, state::staging_buffer.begin());
        std::copy_n(state::line_buffer.begin(), piece_size, state::image_buffer.begin());
        if (s.fast_mode == 0) show_reading();
        show_block_end(t.block_address + piece_size);
        if (t.block_address < s.rom_size) {
            for (uint32_t lba : area)
                if (scsi::write10(s.scsi_id, lba, count, medium.block_length) != 0)
                    console::exit_message(console::msg_scsi_command_error, tag);
            image::keep_sent(t.block_address - s.vector_address, state::image_buffer.data(), piece_size, tag);
        }
        for (uint32_t& lba : area) lba += count;
        t.block_address += piece_size;
        t.record_address += uint32_t(n);
    } while (t.block_address < s.rom_size);
}

// S-records from the vector address up go to the device as a download's do.
void write_srecords(platform::InputFile& input) {
    feed_srecords(input, tag, state::settings.vector_address, no_address_limit);
    // Without the closing command the device saved nothing.
    if (state::transfer.commits == 0) console::exit_message(console::msg_source_file_abnormal, tag);
}

}  // namespace

void disk_write() {
    const auto& s = state::settings;
    const std::string& name = state::names.input_names[0];

    ready_device();
    // The medium is known before the input is opened.
    const Medium& medium = find_medium(tag);

    platform::InputFile input;
    open_input(input, name);
    header::read_rev(nullptr);
    image::start_sent_copy(tag);
    show_file_name(name);
    image::fill_image(0, uint32_t(2) * s.step_size, s.fill_byte);

    if (s.binary_input == 1) write_binary(input, medium);
    else write_srecords(input);

    close_input(input, name);
    clear_reading();
    // The S-record path went to the device's memory, as a download does.
    if (s.binary_input == 1) verify_areas(medium, piece_size, tag);
    else verify_memory(tag);
}

}  // namespace orv7::jobs
