// Upload: the device's memory back into S-record and binary files.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/process_end.h"
#include "state/records.h"
#include "state/settings.h"
#include "jobs/job_steps.h"
#include "jobs/reading_steps.h"
#include "jobs/jobs.h"
#include "image/writers.h"
#include "platform/shown_name.h"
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
    if (r != 0 && s.no_device == 0) platform::exit_message(platform::msg_scsi_command_error, tag);
}

void open_outputs(Job& job, image::ImageOutputs& outputs) {
    const auto& s = job.run.settings;
    const auto& names = job.run.names;
    if (s.no_srec_output == 0 && !platform::usable_name(names.output_names[0]))
        end_on_output_word(job, names.output_names[0], "S-record");
    if (s.no_srec_output == 0 && !outputs.srec.create(names.output_names[0]))
        platform::end_on_file_reason(platform::msg_dont_save, names.output_names[0], outputs.srec.reason());
    if (s.binary_output == 1) open_binary_output(job, outputs.binary, tag);
}

// The outputs replace earlier files of their names only now that the job
// has completed, and together: an ending signal leaves both new or both old.
void commit_outputs(const Job& job, image::ImageOutputs& outputs) {
    const auto& s = job.run.settings;
    const auto& names = job.run.names;
    std::vector<platform::OutputFile*> files;
    std::vector<std::string> named;
    std::vector<std::size_t> which;   // 0 S-record, 1 binary
    if (s.no_srec_output == 0) {
        image::flush_srec(outputs);
        files.push_back(&outputs.srec);
        named.push_back(names.output_names[0]);
        which.push_back(0);
    }
    if (s.binary_output == 1) {
        image::flush_bin(outputs);
        files.push_back(&outputs.binary);
        named.push_back(names.output_names[1]);
        which.push_back(1);
    }
    // Each noted as it goes in place, before a held signal is acted on, so
    // that the signal's record names what stands.
    const platform::CommitEnd end =
        platform::commit_together(files, [&](std::size_t i) { output_in_place(job.run, which[i]); });
    if (end.failed < 0) return;
    const std::size_t failed = std::size_t(end.failed);
    std::string reason = files[failed]->reason();
    if (end.in_place > 0 && std::size_t(end.in_place) == failed) {
        // The earlier ones are new, this one and any after it old.
        std::vector<std::string> shown;
        for (const std::string& name : named) shown.push_back(platform::shown_name(name));
        reason += "; " + shown[0] + " is the new one";
        for (std::size_t i = failed; i < shown.size(); ++i) reason += ", " + shown[i] + " the old one";
    }
    platform::end_on_file_reason(platform::msg_dont_close, named[failed], reason);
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
