// Disk write: a download file into all four firmware areas of the MO medium.
#include <algorithm>
#include <array>
#include <span>
#include <cstring>
#include <string>
#include <vector>

#include "platform/process_end.h"
#include "console/screen_control.h"
#include "console/status_panel.h"
#include "state/records.h"
#include "state/settings.h"
#include "header/download_header.h"
#include "image/input_checks.h"
#include "image/sent_copy.h"
#include "image/transfer.h"
#include "jobs/job_steps.h"
#include "jobs/jobs.h"
#include "jobs/media_table.h"
#include "jobs/reading_steps.h"
#include "jobs/verify.h"
#include "platform/files.h"
#include "platform/terminal.h"
#include "scsi/commands.h"

namespace orv7::jobs {

namespace {

constexpr const char* tag = "[disk_write]";
constexpr uint32_t piece_size = 4096;
using header::header_size;

// The image cannot go to the medium whole: the run ends before the first
// write, the medium untouched.
[[noreturn]] void refuse(const std::string& why) {
    platform::exit_message_saying(platform::msg_source_file_abnormal, tag, why + "; nothing was written to the medium");
}

// The whole image, from vector_address up to rom_size, in pieces of 4096
// bytes; the bytes of a last partial piece beyond the image are fill.  It is
// all read before the first write, so an input that ends early (a short
// file, a FIFO whose writer stopped, a file cut short meanwhile) never
// leaves a truncated image in the areas.  Reading stops at the image's end.
std::vector<uint8_t> read_image(Job& job, platform::InputFile& input, uint32_t pieces, uint32_t length) {
    auto& t = job.transfer;
    const int fill = image::fill_pattern_byte(job.run.settings.fill_byte);
    std::vector<uint8_t> image(std::size_t(pieces) * piece_size);
    for (uint32_t i = 0; i < pieces; ++i) {
        const uint64_t at = uint64_t(i) * piece_size;
        const uint32_t want = uint32_t(std::min<uint64_t>(piece_size, length - at));
        const long n = read_chunk(job, input, tag, want);
        job.panel.show_mode();
        if (job.panel.mode().fast_mode == 0) show_reading();
        if (uint64_t(n) < want)
            refuse(console::shown_name(job.run.names.input_names[0]) + ": the input ends after " + std::to_string(at + uint64_t(n)) + " of the " + std::to_string(length) +
                   " image bytes");
        uint8_t* piece = image.data() + at;
        std::copy_n(job.run.line_buffer.begin(), want, piece);
        std::fill(piece + want, piece + piece_size, uint8_t(fill < 0 ? 0xFF : fill));
        // What goes to every area, for --verify's read-back.
        image::keep_sent(job.run.verification, uint32_t(at), piece, piece_size, tag);
        t.record_address += uint32_t(n);
    }
    return image;
}

// Four copies are there so that one bad area can be survived: an input that
// is neither a sound download file nor a sound image as an upload writes it
// (a slip: a file whose sums are off, S-record text without /IT) would spoil
// all four, so it ends the run before the first write.
void judge_input(Job& job, std::span<const uint8_t> file_header, const std::vector<uint8_t>& image) {
    const state::RunSettings& s = job.run.settings;
    const image::ImageSums sums = image::image_sums(file_header, image, s);
    if (image::sound_download(sums) || image::sound_image(sums, s)) return;
    const bool text = image::looks_like_srecord_text(image);
    platform::end_with_reason(platform::msg_transfer_sum_abnormal, tag, image::disk_write_refusal(console::shown_name(job.run.names.input_names[0]), sums, text));
}

// The areas one after the other, each whole before the next: an
// interruption (power, a cable, a kill) damages at most one of the four
// copies, which are there so that the device still starts when one is bad.
void write_areas(Job& job, const std::vector<uint8_t>& image, const Medium& medium) {
    const auto& s = job.run.settings;
    const uint32_t count = piece_size / medium.block_length;
    const std::size_t pieces = image.size() / piece_size;
    // block_address counts the pieces of all four areas, for the progress
    // lines; the panel shows each area's own image address.
    uint32_t written = 0;
    for (const uint32_t area : medium.area_start) {
        uint32_t lba = area;
        uint32_t address = s.vector_address;
        for (std::size_t i = 0; i < pieces; ++i) {
            job.panel.show_mode();
            const uint8_t* piece = image.data() + i * piece_size;
            std::copy_n(piece, piece_size, job.run.staging_buffer.begin());
            std::copy_n(piece, piece_size, job.run.image_buffer.begin());
            job.transfer.block_address = s.vector_address + written;
            show_block_end(job, address + piece_size);
            if (scsi::write10(job.aspi, s.scsi_id, lba, count, medium.block_length) != 0)
                platform::exit_message(platform::msg_scsi_command_error, tag);
            lba += count;
            address += piece_size;
            written += piece_size;
        }
    }
}

void write_binary(Job& job, platform::InputFile& input, const Medium& medium) {
    const auto& s = job.run.settings;
    auto& t = job.transfer;

    show_format_label("Binary");

    // The header's words are summed for the trace display only; the header
    // is not written to the medium.
    if (t.block_address == 0) stage_header(job);
    t.block_address = s.vector_address;

    const long got = read_chunk(job, input, tag, header_size);
    if (got < 4 || std::memcmp(job.run.line_buffer.data(), "DOWN", 4) != 0) header::end_on_not_download_file(job.run.names);
    // The file's own header counts in a download file's sum.
    std::array<uint8_t, header_size> file_header{};
    std::copy_n(job.run.line_buffer.begin(), header_size, file_header.begin());

    if (s.vector_address >= s.rom_size) {
        // No image: one piece is read and nothing is written.
        const long n = read_chunk(job, input, tag, piece_size);
        if (n == 0) return;
        job.panel.show_mode();
        if (job.panel.mode().fast_mode == 0) show_reading();
        show_block_end(job, t.block_address + piece_size);
        t.block_address += piece_size;
        t.record_address += uint32_t(n);
        return;
    }

    const uint32_t length = s.rom_size - s.vector_address;
    const uint64_t pieces = (uint64_t(length) + piece_size - 1) / piece_size;
    if (pieces * piece_size > area_room(medium))
        refuse("the image (" + std::to_string(length) + " bytes) is larger than the " +
               std::to_string(area_room(medium)) + " bytes between two firmware areas");

    const std::vector<uint8_t> image = read_image(job, input, uint32_t(pieces), length);
    judge_input(job, file_header, image);
    write_areas(job, image, medium);
    // All four copies are on the medium: the device has the image.
    job.run.areas_written = true;
    platform::refresh_signal_records_now();
    t.block_address = s.vector_address + uint32_t(pieces * piece_size);
}

// S-records from the vector address up go to the device as a download's do.
void write_srecords(Job& job, platform::InputFile& input) {
    feed_srecords(job, input, tag, job.run.settings.vector_address, no_address_limit);
    // Without the closing command the device saved nothing.
    if (job.transfer.commits == 0) end_without_commit(job.run, tag);
}

}  // namespace

void disk_write(Job& job) {
    const auto& s = job.run.settings;
    const std::string& name = job.run.names.input_names[0];

    ready_device(job);
    // The medium is known before the input is opened.
    const Medium& medium = find_medium(job, tag);

    platform::InputFile input;
    open_input(input, name);
    header::read_rev(job.run, job.transfer, job.panel, nullptr);
    image::start_sent_copy(job.run.verification, tag);
    show_file_name(name);
    job.fill_image(0, uint32_t(2) * s.step_size, s.fill_byte);

    if (s.binary_input == 1) write_binary(job, input, medium);
    else write_srecords(job, input);

    close_input(input, name);
    clear_reading();
    // The S-record path went to the device's memory, as a download does.
    if (s.binary_input == 1) verify_areas(job, medium, piece_size, tag);
    else verify_memory(job, tag);
}

}  // namespace orv7::jobs
