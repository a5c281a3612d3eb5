// Download: a download file (its header, then S-records or binary) into the
// device's memory.
#include <cstdint>

#include "console/status_panel.h"
#include "platform/process_end.h"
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

constexpr const char* tag = "[down_load]";
// The device commands carry 24-bit offsets: a larger image would wrap onto
// the start of the device's buffer.
constexpr uint32_t largest_download = 0x1000000;
// S-records below this address are not firmware and stay behind.
constexpr uint32_t first_firmware_address = 0x8000;

// A binary download sends its header on its own before the first block.
void send_header_alone(Job& job) {
    stage_header(job);
    job.write_buffer_or_end(job.run.settings.buffer_id, 0, header::header_size, tag);
    job.transfer.block_address = header::header_size;
    if (job.panel.mode().trace_data == 1) console::dump_data(job.run.image_buffer);
}

void binary_path(Job& job, platform::InputFile& input, const std::string& name) {
    show_format_label("Binary");
    if (job.transfer.block_address == 0) send_header_alone(job);
    feed_chunks(job, input, tag, job.run.settings.vector_address, job.run.settings.rom_size);
    close_input(input, name);
}

// The S-records are read from the file's start again, on a second handle:
// the header line is no S-record and is passed over.
void srecord_path(Job& job, const std::string& name) {
    platform::InputFile text;
    open_input(text, name);
    feed_srecords(job, text, tag, first_firmware_address, no_address_limit);
    close_input(text, name);
}

}  // namespace

void down_load(Job& job) {
    const state::RunSettings& settings = job.run.settings;
    if (settings.rom_size > largest_download) end_on_size(settings, largest_download, tag);
    ready_device(job);

    const std::string& name = job.run.names.input_names[0];
    platform::InputFile input;
    open_input(input, name);
    header::read_rev(job.run, job.transfer, job.panel, &input);
    if (header::is_vector_header({job.run.image_buffer.data(), header::header_size}))
        refuse_to_verify_vector_area(job.run.verification, tag);
    image::start_sent_copy(job.run.verification, tag);
    show_file_name(name);
    job.fill_image(0, 2u * settings.step_size, settings.fill_byte);

    if (settings.binary_input == 1) {
        binary_path(job, input, name);
    } else {
        srecord_path(job, name);
        close_input(input, name);
    }
    clear_reading();
    // Without the closing command the device saved nothing: the operator
    // must not read "Normal end." then.
    if (job.transfer.commits == 0) end_without_commit(job.run, tag);
    verify_memory(job, tag);
}

}  // namespace orv7::jobs
