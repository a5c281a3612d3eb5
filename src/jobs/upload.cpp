// Upload: the device's memory back into S-record and binary files.
#include <cstdint>

#include "console/messages.h"
#include "console/reasons.h"
#include "state/records.h"
#include "state/settings.h"
#include "jobs/job_steps.h"
#include "jobs/reading_steps.h"
#include "jobs/jobs.h"
#include "image/writers.h"
#include "scsi/commands.h"

namespace orv7::jobs {

namespace {

constexpr const char* tag = "[up_load]";
// The read command carries 24-bit device addresses.
constexpr uint32_t largest_rom_size = 0x1000000;
constexpr uint32_t odc_probe_length = 16;

// A read of device memory; with no device attached a failure passes.
void read_memory_or_end(Job& job, uint32_t address, uint32_t length) {
    const auto& s = job.run.settings;
    const uint16_t r = scsi::read_memory(job.aspi, s.scsi_id, 0, 0, address, length);
    if (r != 0 && s.no_device == 0) console::exit_message(console::msg_scsi_command_error, tag);
}

void open_outputs(Job& job, image::ImageOutputs& outputs) {
    const auto& s = job.run.settings;
    const auto& names = job.run.names;
    if (s.no_srec_output == 0 && !platform::usable_name(names.output_names[0]))
        end_on_output_word(job, names.output_names[0], "S-record");
    if (s.no_srec_output == 0 && !outputs.srec.create(names.output_names[0]))
        console::end_on_file_reason(console::msg_dont_save, names.output_names[0], outputs.srec.reason());
    if (s.binary_output == 1) open_binary_output(job, outputs.binary, tag);
}

// The outputs replace earlier files of their names only now that the job
// has completed.
void commit_outputs(const Job& job, image::ImageOutputs& outputs) {
    const auto& s = job.run.settings;
    const auto& names = job.run.names;
    if (s.no_srec_output == 0 && !outputs.srec.commit())
        console::end_on_file_reason(console::msg_dont_close, names.output_names[0], outputs.srec.reason());
    if (s.no_srec_output == 0) output_in_place(job.run, 0);
    commit_binary_output(job, outputs.binary);
}

}  // namespace

void up_load(Job& job) {
    const auto& s = job.run.settings;

    if (s.rom_size > largest_rom_size) end_on_size(s, largest_rom_size, tag);

    wait_until_ready(job, tag);
    ready_device(job);

    // The 16 bytes below the ODC part: a read the device must answer before
    // the blocks are read.  The address wraps as it always has.
    if (s.read_by_lba == 0) read_memory_or_end(job, s.odc_address - odc_probe_length - s.vector_address, odc_probe_length);

    // Whatever ends the job before the commit, these go with its stack and
    // leave any earlier files of their names as they were.
    image::ImageOutputs outputs;
    open_outputs(job, outputs);

    read_image(job, tag, scsi::default_block_length, outputs, [&] {
        auto& t = job.transfer;
        t.transfer_offset = t.block_address - s.vector_address;
        t.transfer_length = s.step_size;
        show_transfer(job, "buf = ", t.transfer_offset, "len = ", t.transfer_length);
        read_memory_or_end(job, t.transfer_offset, t.transfer_length);
        return std::size_t(0);
    });

    commit_outputs(job, outputs);
}

}  // namespace orv7::jobs
