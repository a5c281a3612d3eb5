// Vector load: the vector area of an image into the device.
#include <string_view>

#include "platform/process_end.h"
#include "console/screen_control.h"
#include "console/status_panel.h"
#include "platform/screen.h"
#include "console/trace_dump.h"
#include "state/image_areas.h"
#include "state/records.h"
#include "state/settings.h"
#include "header/download_header.h"
#include "image/transfer.h"
#include "jobs/job_steps.h"
#include "jobs/jobs.h"
#include "jobs/reading_steps.h"
#include "jobs/verify.h"
#include "platform/files.h"

namespace orv7::jobs {

namespace {

constexpr const char* tag = "[vect_load]";
using header::header_size;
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

// A vector load with nothing to load must not end "Normal end.": the run
// ends with msg_source_file_abnormal and says why.
[[noreturn]] void end_with_nothing_to_load(const std::string& name, const std::string& why) {
    platform::end_with_reason(platform::msg_source_file_abnormal, tag, console::shown_name(name) + ": " + why + "; nothing was loaded");
}

// The header goes to the device first, once the input has shown a record
// to load; the records then fill the image from offset 64 on.  An input
// without one sends nothing at all.
void load_srecords(Job& job, const std::string& name) {
    const auto& s = job.run.settings;
    auto& t = job.transfer;

    platform::InputFile input;
    open_input(input, name);
    bool header_sent = false;
    auto send_header = [&] {
        job.write_buffer_or_end(s.buffer_id, 0, header_size, tag);
        t.fill_position = 0;
        t.block_address = header_size;
        if (job.panel.mode().trace_data == 1) console::dump_data(job.run.image_buffer);
        header_sent = true;
    };
    // When tracing, the format of the last line that had one stays shown.
    const char* label = "";
    feed_srecords(
        job, input, tag, 0, state::vector_area_end,
        [&](const char* piece) {
            if (job.panel.mode().trace_data != 1) return;
            if (const char* l = format_label(piece)) label = l;
            show_format_label(label);
        },
        [&] {
            if (!header_sent) send_header();
        });
    close_input(input, name);
    if (!header_sent) end_with_nothing_to_load(name, "no S1, S2 or S3 record below 0x4000, where the vector area ends");
}

void load_binary(Job& job, const std::string& name) {
    auto& t = job.transfer;
    show_format_label("Binary");

    platform::InputFile input;
    open_input(input, name);
    // No header goes first: the file's own bytes go to device offset 0 on.
    t.record_address = 0;
    t.block_address = 0;
    feed_chunks(job, input, tag, 0, binary_area_end);
    close_input(input, name);
    if (t.record_address <= header_size)
        end_with_nothing_to_load(name, platform::format("%u bytes, nothing after a 64-byte header",
                                                        unsigned(t.record_address)));
}

}  // namespace

void vect_load(Job& job) {
    const auto& s = job.run.settings;
    const std::string& name = job.run.names.input_names[0];

    refuse_to_verify_vector_area(job.run.verification, tag);
    wait_until_ready(job, tag);
    ready_device(job);
    header::read_rev(job.run, job.transfer, job.panel, nullptr);
    show_file_name(name);
    job.fill_image(0, uint32_t(2) * s.step_size, s.fill_byte);

    if (s.binary_input == 0) load_srecords(job, name);
    else load_binary(job, name);

    clear_reading();
    // Unlike a download, a vector load may end without the closing command:
    // its binary path never reaches the end test with the usual settings,
    // and the operator's procedures rely on that.
}

}  // namespace orv7::jobs
