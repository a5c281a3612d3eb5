// Disk read: one firmware area of the MO medium into a binary file.
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/process_end.h"
#include "state/records.h"
#include "state/settings.h"
#include "jobs/job_steps.h"
#include "jobs/reading_steps.h"
#include "jobs/jobs.h"
#include "image/writers.h"
#include "jobs/media_table.h"
#include "scsi/commands.h"

namespace orv7::jobs {

namespace {

constexpr const char* tag = "[disk_read]";

}  // namespace

void disk_read(Job& job) {
    const auto& s = job.run.settings;

    wait_until_ready(job, tag);
    ready_device(job);
    const Medium& medium = find_medium(job, tag);

    // Only the binary output; it goes with the job's stack unless committed.
    image::ImageOutputs outputs;
    if (s.binary_output == 1) open_binary_output(job, outputs.binary, tag);

    const uint32_t block_length = medium.block_length;
    const uint32_t area_start = medium.area_start[std::size_t((s.disk_area - 1) & 3)];
    // Byte position in the area.  Each step needs the whole medium blocks
    // that cover the next step_size bytes and keeps those bytes, so any step
    // size reads the right bytes on any block length.
    uint64_t area_position = 0;
    // Each medium block is read from the device once: the last block read,
    // when the next step still needs some of its bytes, is kept here (a step
    // smaller than a block takes several steps to use one up).
    std::vector<uint8_t> kept(block_length);
    uint64_t kept_block = UINT64_MAX;

    read_image(job, tag, block_length, outputs, [&] {
        auto& t = job.transfer;
        const uint64_t first_block = area_position / block_length;
        const uint64_t end_block = (area_position + s.step_size + block_length - 1) / block_length;
        const std::size_t keep_from = std::size_t(area_position % block_length);
        t.transfer_offset = uint32_t(area_start + first_block);
        t.transfer_length = s.step_size;
        t.transfer_blocks = uint32_t(end_block - first_block);
        show_block_end(job, t.block_address + s.step_size);
        show_transfer(job, "buf = ", t.transfer_offset, "len = ", t.transfer_length);

        // The blocks of this step lie in the image buffer from its start, as
        // one READ(10) of all of them would leave them.
        uint8_t* const buffer = job.run.image_buffer.data();
        const bool have_first = kept_block == first_block;
        const uint64_t read_from = have_first ? first_block + 1 : first_block;
        if (read_from < end_block) {
            const uint32_t count = uint32_t(end_block - read_from);
            if (scsi::read10(job.aspi, s.scsi_id, uint32_t(area_start + read_from), count, block_length) != 0)
                platform::exit_message(platform::msg_scsi_command_error, tag);
            if (have_first) std::memmove(buffer + block_length, buffer, std::size_t(count) * block_length);
        }
        if (have_first) std::memcpy(buffer, kept.data(), block_length);

        area_position += s.step_size;
        // The next step begins inside the last block: keep it.
        if (area_position % block_length != 0) {
            kept_block = end_block - 1;
            std::memcpy(kept.data(), buffer + (kept_block - first_block) * block_length, block_length);
        } else {
            kept_block = UINT64_MAX;
        }
        return keep_from;
    });

    commit_binary_output(job, outputs);
}

}  // namespace orv7::jobs
