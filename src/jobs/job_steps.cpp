#include "jobs/job_steps.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/process_end.h"
#include "console/screen_control.h"
#include "console/status_panel.h"
#include "console/trace_dump.h"
#include "state/records.h"
#include "state/settings.h"
#include "header/download_header.h"
#include "header/word_sum.h"
#include "image/input_checks.h"
#include "image/srec_reader.h"
#include "image/transfer.h"
#include "platform/screen.h"
#include "scsi/commands.h"

namespace orv7::jobs {

namespace {

// Input passed over without a device command between: the keys are polled
// after this much of it.
constexpr uint64_t skip_poll_bytes = 64 * 1024;

}  // namespace

void ready_device(Job& job) {
    const uint16_t id = job.run.settings.scsi_id;
    scsi::test_unit_ready(job.aspi, id);
    scsi::test_unit_ready(job.aspi, id);
    scsi::request_sense(job.aspi, id);
    console::dump_data(job.run.image_buffer);
}

void show_file_name(const std::string& name) {
    console::set_color(console::green);
    console::locate(23, 20);
    const std::string shown = console::fit_name(name, 12);
    console::text("filename = [");
    console::raw(std::string(shown.size() < 12 ? 12 - shown.size() : 0, ' ') + shown);
    console::textf("](%03d)", 1);
}

void show_format_label(const char* label) {
    console::set_color(console::red);
    console::locate(53, 20);
    console::textf("[%6s]", label);
}

void show_reading() {
    // Drawn per line or block: outside the screen mode nothing would reach
    // the output, so nothing is formatted either.
    if (platform::screen().mode() != platform::OutputMode::screen) return;
    console::set_color(console::cyan);
    console::locate(62, 20);
    console::text("(reading)");
}

void clear_reading() {
    console::set_color(console::normal);
    console::locate(62, 20);
    console::text("         ");
}

void show_sum_lines(const Job& job) {
    const auto& t = job.transfer;
    console::show_sum_lines(t.sent_sum, t.transfer_length, t.block_sum);
}

void open_input(platform::InputFile& input, const std::string& name) {
    errno = 0;
    if (input.open(name)) return;
    const int error = errno;
    // The system's words for the name stand as they always have; what the
    // walk found beyond them (a link refused, the hop that was) is said in
    // its own words.
    const std::string& why = input.reason();
    if (why.empty() || why.ends_with(std::strerror(error)))
        platform::end_on_file(platform::msg_dont_open, name, name, error);
    platform::end_on_file_reason(platform::msg_dont_open, name, why);
}

long read_chunk(Job& job, platform::InputFile& input, const char* tag, uint32_t size) {
    const state::RunSettings& settings = job.run.settings;
    auto& line_buffer = job.run.line_buffer;
    if (size == 0) size = settings.step_size;
    size = std::min<uint32_t>(size, state::line_buffer_size);
    state::FileTally& tally = job.run.files.input;
    if (input.position() == 0) tally.restart();
    const long n = input.read(line_buffer.data(), size);
    if (n < 0) platform::end_on_file(platform::msg_read_error, job.run.names.input_names[0], tag, errno);
    tally.add(line_buffer.data(), std::size_t(n));
    const int fill = image::fill_pattern_byte(settings.fill_byte);
    std::fill(line_buffer.begin() + n, line_buffer.begin() + size, uint8_t(fill < 0 ? 0xFF : fill));
    return n;
}

void place_chunk(Job& job, uint32_t offset) {
    const uint32_t step = job.run.settings.step_size;
    // Into the image buffer only: send_block stages the chunk from there.
    std::memcpy(job.run.image_buffer.data() + offset, job.run.line_buffer.data(), step);
}

bool read_piece(const Job& job, platform::InputFile& input, char* piece, const char* tag, std::size_t* length) {
    state::FileTally& tally = job.run.files.input;
    if (input.position() == 0) tally.restart();
    std::size_t got = 0;
    const int r = input.read_line(piece, state::line_piece_size, &got);
    if (r < 0) platform::end_on_file(platform::msg_read_error, job.run.names.input_names[0], tag, errno);
    if (r >= 0) tally.add(piece, got);
    if (length) *length = got;
    return r > 0;
}

void close_input(platform::InputFile& input, const std::string& name) {
    if (!input.close()) platform::end_on_file(platform::msg_dont_close, name, name, errno);
}

void stage_header(Job& job) {
    auto& t = job.transfer;
    auto& staging = job.run.staging_buffer;
    std::copy_n(job.run.image_buffer.begin(), header::header_size, staging.begin());
    t.block_sum = header::word_sum({staging.data(), header::header_size});
    t.sent_sum += t.block_sum;
    if (job.panel.mode().trace_data == 1) show_sum_lines(job);
}

void feed_srecords(Job& job, platform::InputFile& input, const char* tag, uint64_t from, uint64_t to,
                   const std::function<void(const char*)>& each_piece, const std::function<void()>& before_store) {
    char piece[state::line_piece_size];
    uint64_t polled_at = input.position();
    // The device saved the image at its closing command: nothing after it
    // belongs to the image, and a second save must not follow.
    std::size_t length = 0;
    while (job.transfer.commits == 0 && read_piece(job, input, piece, tag, &length)) {
        if (each_piece) each_piece(piece);
        bool stored = false;
        if (piece[0] == 'S') {
            // The reader knows where the line ends; the record is decoded
            // in one walk.
            const image::SrecRecord record = image::examine_record(job, piece, length);
            const uint32_t address = job.transfer.record_address;
            if (record.type >= 1 && record.type <= 3 && address >= from && address < to) {
                if (before_store) before_store();
                job.store_record(record);
                stored = true;
            }
        }
        if (job.panel.mode().fast_mode == 0) show_reading();
        // Stored records poll the keys; a long stretch of anything else must
        // not keep Esc waiting.
        if (stored) {
            polled_at = input.position();
        } else if (input.position() - polled_at >= skip_poll_bytes) {
            job.panel.show_mode();
            polled_at = input.position();
        }
    }
}

void feed_chunks(Job& job, platform::InputFile& input, const char* tag, uint32_t bias, uint32_t limit) {
    auto& t = job.transfer;
    // The chunks sent are those that start where position + bias, in 32
    // bits as the device's offsets wrap, lies below limit: one stretch of
    // the input, which is the image.  Positions count in 64 bits; once the
    // stretch is over, or the device has saved the image, nothing more of
    // the input is read.
    const uint64_t wrap = uint64_t(1) << 32;
    const uint64_t first = bias <= limit ? 0 : wrap - bias;
    const uint64_t end = bias <= limit ? uint64_t(limit - bias) : first + limit;
    uint64_t position = 0;
    uint64_t unpolled = 0;
    uint32_t offset = 0;
    while (position < end && t.commits == 0) {
        const long n = read_chunk(job, input, tag);
        if (n == 0) break;
        place_chunk(job, offset);
        // Text where binary is read: said if the sum fails, as its cause.
        if (position == 0)
            t.input_is_srecord_text =
                image::looks_like_srecord_text({job.run.line_buffer.data(), std::size_t(n)});
        if (job.panel.mode().fast_mode == 0) show_reading();
        if (position >= first) {
            offset = job.send_block(offset);
        } else if ((unpolled += uint64_t(n)) >= skip_poll_bytes) {
            // A long stretch before the image: Esc must not wait for it.
            job.panel.show_mode();
            unpolled = 0;
        }
        position += uint64_t(n);
        t.record_address += uint32_t(n);
    }
}

void end_on_size(const state::RunSettings& settings, uint32_t largest, const char* tag) {
    // The switches count the size in bits.
    platform::end_with_reason(platform::msg_address_abnormal, tag, platform::format(
        "the size a /S switch sets (0x%X bytes) is larger than the 0x%X bytes a job can reach; /S%uM at most",
        unsigned(settings.rom_size), unsigned(largest), unsigned(largest / (1024 * 1024) * 8)));
}

void end_without_commit(const state::Run& run, const char* tag) {
    platform::end_with_reason(platform::msg_source_file_abnormal, tag, console::shown_name(run.names.input_names[0]) +
                         platform::format(": ends before the image's end at 0x%X (the size a /S switch sets); the "
                                          "device saved nothing",
                                          unsigned(run.settings.rom_size)));
}

}  // namespace orv7::jobs
