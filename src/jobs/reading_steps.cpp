/*
 * Waits for a device to answer, then carries its blocks through the image and staging buffers into
 * output files. A job waits first, opens its outputs, reads the image and commits last, so a run
 * that ends before the commit has put no output in place. The block in hand is told by the
 * transfer's block_address, which the reading, the display and the LBA arithmetic share. A failure
 * that counts ends the run here instead of being returned.
 */
#include "jobs/reading_steps.h"

#include <algorithm>
#include <cerrno>

#include "platform/process_end.h"
#include "console/plain_lines.h"
#include "console/status_panel.h"
#include "console/trace_dump.h"
#include "header/download_header.h"
#include "image/transfer.h"
#include "image/writers.h"
#include "platform/terminal.h"
#include "scsi/commands.h"
#include "scsi/failure_report.h"
#include "state/records.h"
#include "state/settings.h"

namespace orv7::jobs {

namespace {

// Read by LBA, block n of the image lies at this LBA plus n.
constexpr uint32_t lba_read_base = 0xC000;

}  // namespace

// Only the test that opens a pass can end the wait with success, as the answers of the three after
// the pause are not looked at. The limit is checked last, so the fiftieth failure still pauses and
// tests before the run ends.
void wait_until_ready(Job& job, std::string_view tag) {
    const auto& s = job.run.settings;
    for (uint32_t pass = 0;; ++pass) {
        if (scsi::test_unit_ready(job.aspi, s.scsi_id) == 0 || s.no_device == 1) return;
        platform::pause_for(platform::readiness_pass_pause);
        for (int i = 0; i < 3; ++i) scsi::test_unit_ready(job.aspi, s.scsi_id);
        if (pass + 1 >= readiness_passes) platform::exit_message(platform::msg_device_not_connected, tag);
    }
}

void end_on_output_word(const Job& job, const std::string& name, std::string_view output) {
    const auto& s = job.run.settings;
    // The file words stand before the switches, by their place.
    std::string hint;
    // The order matters: a disk read is settled before `output` is looked at, and the last case is
    // left for a binary output with no_srec_output set.
    if (s.job_type == state::job_disk_read)
        hint = "the first word names the binary output (orv7dl area1.BIN /KR1 /NAB)";
    else if (output == "S-record")
        hint = "the first word names the S-record output (orv7dl up.S28 /U /NAB)";
    else if (s.no_srec_output == 0)
        hint = "with /FB the second word names the binary output (orv7dl up.S28 up.BIN /U /NAB /FB)";
    else
        hint = "with /RS the first word names the binary output (orv7dl up.BIN /U /NAB /FB /RS)";
    platform::end_with_reason(platform::msg_dont_save, name, platform::file_reason(name, 0) + "; " + hint);
}

void open_binary_output(Job& job, platform::OutputFile& binary, std::string_view tag) {
    const auto& name = job.run.names.output_names[1];
    if (!platform::usable_name(name)) end_on_output_word(job, name, "binary");
    if (!binary.create(name)) platform::end_on_file_reason(platform::msg_dont_save, name, binary.reason());
    header::make_up_header(job.run);
    const auto& header = job.run.header.download_header;
    // Restarted before the header is written, so that the tally covers the header as well as the
    // image.
    job.run.files.outputs[1].restart();
    if (job.run.settings.write_header == 1 && !binary.write(header.data(), header.size()))
        platform::end_on_file(platform::msg_write_error, name, tag, errno);
    if (job.run.settings.write_header == 1) job.run.files.outputs[1].add(header.data(), header.size());
}

void commit_binary_output(const Job& job, image::ImageOutputs& outputs) {
    platform::OutputFile& binary = outputs.binary;
    // Buffered bytes must reach the file before the commit, and the output is marked in place only
    // once the commit has succeeded.
    if (job.run.settings.binary_output == 1) image::flush_bin(outputs);
    if (job.run.settings.binary_output == 1 && !binary.commit())
        platform::end_on_file_reason(platform::msg_dont_close, job.run.names.output_names[1], binary.reason());
    if (job.run.settings.binary_output == 1) output_in_place(job.run, 1);
}

void output_in_place(state::Run& run, std::size_t which) {
    run.files.in_place[which] = true;
    run.files.outputs[which].used = true;
    // A signal from here on names the file as it now stands.
    platform::refresh_signal_records_now();
}

void show_block_end(Job& job, uint32_t address) {
    job.panel.plain_progress(job.transfer.block_address);
    console::show_running_address(address);
}

void show_transfer(const Job& job, const char* first, uint32_t a, const char* second, uint32_t b) {
    if (job.panel.mode().fast_mode == 0) console::show_transfer_values(first, a, second, b);
}

void read_image(Job& job, const char* tag, uint32_t lba_block_length, image::ImageOutputs& outputs,
                const std::function<std::size_t()>& read_step) {
    const auto& s = job.run.settings;
    const state::RunMode& mode = job.panel.mode();
    auto& t = job.transfer;

    job.fill_image(0, uint32_t(2) * s.step_size, s.fill_byte);
    // The loop itself never advances block_address; it relies on the calls it makes for that.
    t.block_address = s.vector_address;

    // Compared without wrapping: an image that does not hold one whole block
    // reads none.
    while (uint64_t(t.block_address) + s.step_size <= s.rom_size) {
        scsi::clear_image_head(job.run.image_buffer);
        if (mode.trace_data == 1) console::dump_data(job.run.image_buffer);
        std::size_t keep_from = 0;
        if (s.read_by_lba == 0) {
            keep_from = read_step();
        } else {
            // Blocks are counted from address 0, not from vector_address: with a step of 0x200,
            // address 0x20000 is block 0x100 and LBA 0xC100. The mask wraps block 0x10000 back to
            // LBA 0xC000.
            t.transfer_lba = lba_read_base + ((t.block_address / s.step_size) & 0xFFFF);
            t.transfer_blocks = 1;
            show_transfer(job, "LBA = ", t.transfer_lba, "BC  = ", t.transfer_blocks);
            // Unlike the upload's memory read, a failure here ends the run even with no_device
            // set.
            if (scsi::read10(job.aspi, s.scsi_id, t.transfer_lba, t.transfer_blocks, lba_block_length) != 0)
                platform::exit_message(platform::msg_scsi_phase_error, tag);
        }
        if (mode.trace_data == 1) console::dump_data(job.run.image_buffer);
        // keep_from stays 0 for a read by LBA; from read_step, keep_from plus step_size must lie
        // within the image buffer.
        std::copy_n(job.run.image_buffer.begin() + std::ptrdiff_t(keep_from), s.step_size,
                    job.run.staging_buffer.begin());
        image::save_image(job, outputs);
    }
}

}  // namespace orv7::jobs
