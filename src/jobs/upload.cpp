// Upload: the device's memory back into S-record and binary files.
#include <algorithm>

#include "console/messages.h"
#include "console/trace_dump.h"
#include "state/records.h"
#include "state/settings.h"
#include "header/download_header.h"
#include "image/transfer.h"
#include "image/writers.h"
#include "jobs/job_steps.h"
#include "jobs/reading_steps.h"
#include "jobs/jobs.h"
#include "scsi/commands.h"
#include "scsi/failure_report.h"

namespace orv7::jobs {

namespace {

constexpr const char* tag = "[up_load]";
// The read command carries 24-bit device addresses.
constexpr uint32_t largest_rom_size = 0x1000000;
constexpr uint32_t odc_probe_length = 16;
constexpr uint32_t lba_base = 0xC000;

void open_outputs() {
    const auto& s = state::settings;
    const auto& names = state::names;
    if (s.no_srec_output == 0 && !state::srec_output.create(names.output_names[0]))
        console::exit_message(2, names.output_names[0]);
    if (s.binary_output == 1) open_binary_output(tag);
}

// The outputs replace earlier files of their names only now that the job
// has completed.
void commit_outputs() {
    const auto& s = state::settings;
    const auto& names = state::names;
    if (s.no_srec_output == 0 && !state::srec_output.commit()) console::exit_message(12, names.output_names[0]);
    if (s.binary_output == 1 && !state::binary_output_file.commit())
        console::exit_message(12, names.output_names[1]);
}

}  // namespace

void up_load() {
    auto& s = state::settings;
    auto& t = state::transfer;

    if (s.rom_size > largest_rom_size) console::exit_message(4, tag);

    wait_until_ready(tag);
    ready_device();

    // The 16 bytes below the ODC part: a read the device must answer before
    // the blocks are read.  The address wraps as it always has.
    if (s.read_by_lba == 0) {
        const uint16_t r =
            scsi::read_memory(s.scsi_id, 0, 0, s.odc_address - odc_probe_length - s.vector_address, odc_probe_length);
        if (r != 0 && s.no_device == 0) console::exit_message(28, tag);
    }

    open_outputs();

    image::fill_image(0, uint32_t(2) * s.step_size, s.fill_byte);
    t.block_address = s.vector_address;

    // Compared without wrapping: an image that does not hold one whole block
    // reads none.
    while (uint64_t(t.block_address) + s.step_size <= s.rom_size) {
        scsi::clear_image_head();
        if (s.trace_data == 1) console::dump_data();
        if (s.read_by_lba == 0) {
            t.transfer_offset = t.block_address - s.vector_address;
            t.transfer_length = s.step_size;
            show_transfer("buf = ", t.transfer_offset, "len = ", t.transfer_length);
            const uint16_t r = scsi::read_memory(s.scsi_id, 0, 0, t.transfer_offset, t.transfer_length);
            if (r != 0 && s.no_device == 0) console::exit_message(28, tag);
        } else {
            t.transfer_lba = lba_base + ((t.block_address / s.step_size) & 0xFFFF);
            t.transfer_blocks = 1;
            show_transfer("LBA = ", t.transfer_lba, "BC  = ", t.transfer_blocks);
            if (scsi::read10(s.scsi_id, t.transfer_lba, t.transfer_blocks) != 0) console::exit_message(24, tag);
        }
        if (s.trace_data == 1) console::dump_data();
        std::copy_n(state::image_buffer.begin(), s.step_size, state::staging_buffer.begin());
        image::save_image();
    }

    commit_outputs();
}

}  // namespace orv7::jobs
