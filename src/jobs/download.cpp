// Download: a download file (its header, then S-records or binary) into the
// device's memory.
#include <cstdint>

#include "console/messages.h"
#include "console/trace_dump.h"
#include "state/records.h"
#include "state/settings.h"
#include "header/download_header.h"
#include "image/sent_copy.h"
#include "image/transfer.h"
#include "jobs/job_steps.h"
#include "jobs/jobs.h"
#include "jobs/verify.h"
#include "platform/files.h"

namespace orv7::jobs {

namespace {

using state::settings;
using state::transfer;

constexpr const char* tag = "[down_load]";
// The device commands carry 24-bit offsets: a larger image would wrap onto
// the start of the device's buffer.
constexpr uint32_t largest_download = 0x1000000;
// S-records below this address are not firmware and stay behind.
constexpr uint32_t first_firmware_address = 0x8000;

// A binary download sends its header on its own before the first block.
void send_header_alone() {
    stage_header();
    image::write_buffer_or_end(settings.buffer_id, 0, header::header_size, tag);
    transfer.block_address = header::header_size;
    if (settings.trace_data == 1) console::dump_data();
}

void binary_path(platform::InputFile& input, const std::string& name) {
    show_format_label("Binary");
    if (transfer.block_address == 0) send_header_alone();
    feed_chunks(input, tag, settings.vector_address, settings.rom_size);
    close_input(input, name);
}

// The S-records are read from the file's start again, on a second handle:
// the header line is no S-record and is passed over.
void srecord_path(const std::string& name) {
    platform::InputFile text;
    open_input(text, name);
    feed_srecords(text, tag, first_firmware_address, no_address_limit);
    close_input(text, name);
}

}  // namespace

void down_load() {
    if (settings.rom_size > largest_download) end_on_size(largest_download, tag);
    ready_device();

    const std::string& name = state::names.input_names[0];
    platform::InputFile input;
    open_input(input, name);
    header::read_rev(&input);
    if (header::is_vector_header({state::image_buffer.data(), header::header_size}))
        refuse_to_verify_vector_area(tag);
    image::start_sent_copy(tag);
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
    if (transfer.commits == 0) end_without_commit(tag);
    verify_memory(tag);
}

}  // namespace orv7::jobs
