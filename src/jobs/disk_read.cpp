// Disk read: one firmware area of the MO medium into a binary file.
#include <algorithm>

#include "console/messages.h"
#include "console/screen_control.h"
#include "console/trace_dump.h"
#include "state/records.h"
#include "state/settings.h"
#include "header/download_header.h"
#include "image/transfer.h"
#include "image/writers.h"
#include "jobs/job_steps.h"
#include "jobs/reading_steps.h"
#include "jobs/jobs.h"
#include "jobs/media_table.h"
#include "scsi/commands.h"
#include "scsi/failure_report.h"

namespace orv7::jobs {

namespace {

constexpr const char* tag = "[disk_read]";
constexpr uint32_t lba_base = 0xC000;

}  // namespace

void disk_read() {
    auto& s = state::settings;
    auto& t = state::transfer;
    const auto& names = state::names;

    wait_until_ready(tag);
    ready_device();

    scsi::read_capacity(s.scsi_id);
    const Medium* medium = detect_medium();
    if (!medium) console::exit_message(38, tag);
    console::set_color(console::red);
    console::text(medium->label);

    if (s.binary_output == 1) open_binary_output(tag);

    image::fill_image(0, uint32_t(2) * s.step_size, s.fill_byte);
    t.block_address = s.vector_address;

    const uint32_t block_length = medium->block_length;
    const uint32_t area_start = medium->area_start[std::size_t((s.disk_area - 1) & 3)];
    // Byte position in the area.  Each step reads the whole medium blocks
    // that cover the next step_size bytes and keeps those bytes, so any step
    // size reads the right bytes on any block length.
    uint64_t area_position = 0;

    while (uint64_t(t.block_address) + s.step_size <= s.rom_size) {
        scsi::clear_image_head();
        if (s.trace_data == 1) console::dump_data();
        std::size_t keep_from = 0;
        if (s.read_by_lba == 0) {
            const uint64_t first_block = area_position / block_length;
            const uint64_t end_block = (area_position + s.step_size + block_length - 1) / block_length;
            keep_from = std::size_t(area_position % block_length);
            t.transfer_offset = uint32_t(area_start + first_block);
            t.transfer_length = s.step_size;
            t.transfer_blocks = uint32_t(end_block - first_block);
            show_block_end(t.block_address + s.step_size);
            show_transfer("buf = ", t.transfer_offset, "len = ", t.transfer_length);
            if (scsi::read10(s.scsi_id, t.transfer_offset, t.transfer_blocks, block_length) != 0)
                console::exit_message(28, tag);
            area_position += s.step_size;
        } else {
            t.transfer_lba = lba_base + ((t.block_address / s.step_size) & 0xFFFF);
            t.transfer_blocks = 1;
            show_transfer("LBA = ", t.transfer_lba, "BC  = ", t.transfer_blocks);
            if (scsi::read10(s.scsi_id, t.transfer_lba, t.transfer_blocks, block_length) != 0)
                console::exit_message(24, tag);
        }
        if (s.trace_data == 1) console::dump_data();
        std::copy_n(state::image_buffer.begin() + std::ptrdiff_t(keep_from), s.step_size,
                    state::staging_buffer.begin());
        image::save_image();
    }

    if (s.binary_output == 1 && !state::binary_output_file.commit())
        console::exit_message(12, names.output_names[1]);
}

}  // namespace orv7::jobs
