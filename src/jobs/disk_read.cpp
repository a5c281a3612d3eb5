// Disk read: one firmware area of the MO medium into a binary file.
#include <cstdint>

#include "console/messages.h"
#include "state/records.h"
#include "state/settings.h"
#include "jobs/job_steps.h"
#include "jobs/reading_steps.h"
#include "jobs/jobs.h"
#include "jobs/media_table.h"
#include "scsi/commands.h"

namespace orv7::jobs {

namespace {

constexpr const char* tag = "[disk_read]";

}  // namespace

void disk_read() {
    const auto& s = state::settings;

    wait_until_ready(tag);
    ready_device();
    const Medium& medium = find_medium(tag);

    if (s.binary_output == 1) open_binary_output(tag);

    const uint32_t block_length = medium.block_length;
    const uint32_t area_start = medium.area_start[std::size_t((s.disk_area - 1) & 3)];
    // Byte position in the area.  Each step reads the whole medium blocks
    // that cover the next step_size bytes and keeps those bytes, so any step
    // size reads the right bytes on any block length.
    uint64_t area_position = 0;

    read_image(tag, block_length, [&] {
        auto& t = state::transfer;
        const uint64_t first_block = area_position / block_length;
        const uint64_t end_block = (area_position + s.step_size + block_length - 1) / block_length;
        const std::size_t keep_from = std::size_t(area_position % block_length);
        t.transfer_offset = uint32_t(area_start + first_block);
        t.transfer_length = s.step_size;
        t.transfer_blocks = uint32_t(end_block - first_block);
        show_block_end(t.block_address + s.step_size);
        show_transfer("buf = ", t.transfer_offset, "len = ", t.transfer_length);
        if (scsi::read10(s.scsi_id, t.transfer_offset, t.transfer_blocks, block_length) != 0)
            console::exit_message(console::msg_scsi_command_error, tag);
        area_position += s.step_size;
        return keep_from;
    });

    commit_binary_output();
}

}  // namespace orv7::jobs
