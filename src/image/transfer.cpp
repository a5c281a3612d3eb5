#include "image/transfer.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/process_end.h"
#include "console/plain_lines.h"
#include "console/screen_control.h"
#include "console/status_panel.h"
#include "console/trace_dump.h"
#include "state/image_areas.h"
#include "state/records.h"
#include "state/settings.h"
#include "console/hex.h"
#include "header/download_header.h"
#include "header/word_sum.h"
#include "image/sent_copy.h"
#include "image/srec_reader.h"
#include "image/writers.h"
#include "platform/terminal.h"
#include "scsi/commands.h"
#include "scsi/failure_report.h"
#include "scsi/manager.h"
#include "platform/screen.h"

namespace orv7::image {

namespace {

[[noreturn]] void end_on_memory(const char* why) {
    platform::end_with_reason(platform::msg_abnormal_data_picked_up, "[memory_copy]", why);
}

constexpr int write_attempts = 5;
constexpr uint32_t lba_scratch_base = 0x1000;
constexpr uint32_t fixed_vector_size = 0x8000;

}  // namespace

void Transfer::show_sums_trace(bool with_count, uint32_t count) {
    const auto& t = transfer;
    console::show_sum_lines(t.sent_sum, t.transfer_length, t.block_sum, with_count, count);
}

// Sums the staged block's whole words into sent_sum and block_sum.
void Transfer::sum_block(uint32_t length) {
    const uint32_t n = std::min<uint32_t>(length, state::staging_buffer_size) & ~1u;
    const uint32_t sum = header::word_sum({run.staging_buffer.data(), n});
    transfer.block_sum = sum;
    transfer.sent_sum += sum;
}

void Transfer::copy_to_staging(uint32_t image_offset) {
    std::memcpy(run.staging_buffer.data(), run.image_buffer.data() + image_offset, run.settings.step_size);
}

// The closing WRITE BUFFER: buffer id 0, offset 0, length 0.
void Transfer::commit() {
    write_buffer_or_end(0, 0, 0, "[store_data]");
    ++transfer.commits;
}

void Transfer::recycle_staging() {
    const uint32_t step = run.settings.step_size;
    memory_copy(step, 0, step);
    const int fill = fill_pattern_byte(run.settings.fill_byte);
    if (fill != staging_tail_fill_) fill_image(step, 2 * step, run.settings.fill_byte);
    staging_tail_fill_ = fill;
}

void Transfer::write_buffer_or_end(uint16_t buffer_id, uint32_t offset, uint32_t length, const char* tag,
                                   int attempts) {
    const state::RunSettings& settings = run.settings;
    uint16_t result = 1;
    for (int attempt = 0; attempt < attempts && result != 0; ++attempt) {
        result = scsi::write_buffer(aspi, settings.scsi_id, settings.buffer_mode, buffer_id, offset, length);
        if (settings.no_device == 1) result = 0;
        if (result != 0 && attempt + 1 < attempts) note_retry(offset, attempt + 1, attempts);
    }
    if (result != 0) platform::exit_message(platform::msg_scsi_command_error, tag);
    keep_sent(run.verification, offset, run.image_buffer.data(), length, tag);
}

// A block that took more than one attempt passed, but the device is
// marginal: the log says so, and the run record counts it.
void Transfer::note_retry(uint32_t offset, int attempt, int attempts) {
    const scsi::Manager* manager = aspi.manager.get();
    state::Retries& retries = run.retries;
    if (retries.count == 0 && manager) retries.first_sense = manager->tally().sense;
    ++retries.count;
    if (!console::plain_mode()) return;
    const std::string words = scsi::last_request_in_words(manager);
    console::plain_bytes_line(platform::format("WRITE BUFFER at 0x%06X: attempt %d of %d failed, trying again",
                                               unsigned(offset), attempt, attempts) +
                              (words.empty() ? std::string() : ": " + words));
}

int fill_pattern_byte(uint16_t pattern) {
    static constexpr uint8_t bytes[10] = {0xFF, 0x00, 0x5A, 0xA5, 0x69, 0x96, 0xC3, 0x3C, 0xE1, 0x1E};
    return pattern < 10 ? bytes[pattern] : -1;
}

void Transfer::store_data(uint16_t type, const char* line) {
    SrecRecord record;
    record.type = type;
    record.line = line;
    record.length = std::strlen(line);
    store_record(record);
}

void Transfer::store_record(const SrecRecord& record) {
    const char* const line = record.line;
    const std::size_t length = record.length;
    const uint16_t type = record.type;
    const std::size_t start = type == 1 ? 8 : type == 2 ? 10 : 12;
    auto c = [&](std::size_t i) { return i < length ? line[i] : '\0'; };
    state::TransferState& t = transfer;
    const state::RunSettings& s = run.settings;
    const state::RunMode& mode = panel.mode();
    const std::string_view source = run.names.input_names[0];

    panel.show_mode();
    uint8_t* out = run.image_buffer.data() + t.fill_position;
    if (record.data_decoded) {
        std::memcpy(out, record.data, 16);
    } else if (start + 32 > length || !console::decode_hex_pairs(line + start, out, 16)) {
        // A record with fewer than 16 data bytes: its end reaches to_hex, which ends the run.
        for (std::size_t k = 0; k < 16; ++k) out[k] = uint8_t(console::to_hex_chars(c(start + 2 * k), c(start + 2 * k + 1), source));
    }
    t.fill_position += 16;
    t.stored_count += 16;

    const bool image_end = uint64_t(t.record_address) + 16 >= s.rom_size;
    const bool vector_end = s.job_type == state::job_vector_load && uint64_t(t.record_address) + 16 >= state::vector_area_end;
    if (!(t.fill_position >= s.step_size || image_end || vector_end)) return;

    panel.show_progress(t.block_address);
    panel.drop_odc_checksum();
    if (mode.trace_data == 1) console::dump_data(run.image_buffer);

    if (s.write_by_lba == 0) {
        t.transfer_offset = t.block_address;
        t.transfer_length = t.fill_position;
        if (mode.fast_mode == 0) console::show_transfer_values("buf = ", t.transfer_offset, "len = ", t.transfer_length);
        write_buffer_or_end(s.buffer_id, t.transfer_offset, t.transfer_length, "[store_data]");
        copy_to_staging(0);
        sum_block(t.transfer_length);
        if (mode.trace_data == 1) show_sums_trace(false, 0);
    } else {
        t.transfer_lba = lba_scratch_base + ((t.stored_count / s.step_size) % 0x10000);
        t.transfer_blocks = 1;
        if (mode.fast_mode == 0) console::show_transfer_values("LBA = ", t.transfer_lba, "BC  = ", t.transfer_blocks);
        if (scsi::write10(aspi, s.scsi_id, t.transfer_lba, t.transfer_blocks) != 0)
            platform::exit_message(platform::msg_scsi_command_error, "[store_data]");
        scsi::clear_image_head(run.image_buffer);
        if (scsi::read6(aspi, s.scsi_id, t.transfer_lba, t.transfer_blocks) != 0)
            platform::exit_message(platform::msg_scsi_command_error, "[store_data]");
        if (mode.trace_data == 1) console::dump_data(run.image_buffer);
        copy_to_staging(0);
    }

    if (mode.trace_data == 1) trace_s28(*this);

    if (image_end || vector_end) {
        if (s.job_type == state::job_vector_load) t.sent_sum = 0;
        if (t.sent_sum % 0x10000 != 0) header::end_on_input_sum(run, t, "[store_data]");
        commit();
    }
    t.block_address += s.step_size;
    recycle_staging();
    if (mode.trace_data == 1) console::dump_data(run.image_buffer);
    scsi::clear_image_head(run.image_buffer);
    t.fill_position = 0;
}

uint32_t Transfer::send_block(uint32_t offset) {
    state::TransferState& t = transfer;
    const state::RunSettings& s = run.settings;
    const state::RunMode& mode = panel.mode();
    const uint32_t step = s.step_size;

    panel.show_progress(t.block_address);
    panel.show_mode();
    panel.drop_odc_checksum();
    if (mode.trace_data == 1) console::dump_data(run.image_buffer);

    copy_to_staging(offset);
    sum_block(step);
    if (mode.trace_data == 1) {
        show_sums_trace(true, offset);
        trace_s28(*this);
    }

    uint32_t unit = 0;
    switch (s.transfer_variant) {
    case 0:
        t.transfer_offset = t.block_address;
        t.transfer_length = step;
        trans_write();
        offset = 0;
        break;
    case 1: unit = 0x1000; break;
    case 2: unit = 0x2000; break;
    case 4: unit = 0x4000; break;
    case 8: unit = 0x8000; break;
    case 10: unit = 0x10000; break;
    default: break;
    }
    if (unit != 0) {
        // Chunks gather until they fill the unit; then all of them go in one
        // transfer from the first chunk's device offset.  (With 256-byte
        // chunks this is the unit exactly; with larger ones no chunk is left
        // out or sent twice.)
        if (offset + step >= unit) {
            t.transfer_offset = t.block_address - offset;
            t.transfer_length = offset + step;
            trans_write();
            offset = 0;
        } else {
            offset += step;
        }
    }

    if (t.record_address + step >= s.rom_size - fixed_vector_size) {
        if (t.sent_sum % 0x10000 != 0) header::end_on_input_sum(run, t, "[store_data]");
        if (offset > 0) {
            t.transfer_offset = t.block_address - offset + step;
            t.transfer_length = offset;
            trans_write();
            offset = 0;
        }
        platform::pause_for(platform::commit_pause);
        commit();
    }

    t.block_address += step;
    recycle_staging();
    if (mode.trace_data == 1) console::dump_data(run.image_buffer);
    return offset;
}

void Transfer::trans_write() {
    const state::TransferState& t = transfer;
    const state::RunSettings& s = run.settings;
    const state::RunMode& mode = panel.mode();
    if (mode.fast_mode == 0) console::show_transfer_values("buf = ", t.transfer_offset, "len = ", t.transfer_length);
    write_buffer_or_end(s.buffer_id, t.transfer_offset, t.transfer_length, "[trans_write]", write_attempts);
    if (mode.trace_data == 1) console::dump_data(run.image_buffer);
}

void Transfer::memory_copy(uint32_t source, uint32_t destination, uint32_t count) {
    if (source + count > state::staging_buffer_size || destination + count > state::staging_buffer_size)
        end_on_memory("a copy reaches beyond the staging buffer");
    uint8_t* const staging = run.staging_buffer.data();
    // Copied, then compared: a difference means the memory is failing.
    std::memmove(staging + destination, staging + source, count);
    if (std::memcmp(staging + destination, staging + source, count) != 0)
        end_on_memory("a copy in memory differs from its source (failing memory)");
}

void Transfer::fill_image(uint32_t from, uint32_t to, uint16_t pattern) {
    const int byte = fill_pattern_byte(pattern);
    if (byte < 0) return;
    to = std::min<uint32_t>(to, state::staging_buffer_size);
    if (from < to) std::memset(run.staging_buffer.data() + from, byte, to - from);
}

}  // namespace orv7::image
