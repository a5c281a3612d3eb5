#include "image/writers.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <string_view>

#include "console/banners.h"
#include "platform/process_end.h"
#include "console/screen_control.h"
#include "console/status_panel.h"
#include "state/records.h"
#include "state/settings.h"
#include "header/revision_report.h"
#include "header/word_sum.h"
#include "console/hex.h"
#include "image/transfer.h"
#include "platform/screen.h"

namespace orv7::image {

namespace {

// What the device gave does not sum to 0: its firmware is damaged, or the
// switches (/ODC=, /S) name other bounds than the firmware's.
[[noreturn]] void end_on_read_sum(const state::RunSettings& settings, uint16_t code, const char* what, uint32_t sum) {
    const std::string from = settings.job_type == state::job_disk_read
                                 ? platform::format("area %u of the medium", unsigned(settings.disk_area))
                                 : std::string("the device memory");
    platform::end_with_reason(code, "[save_s28]", platform::format(
        "target %u of adapter 0: the %s read from %s sums to 0x%04X, not 0; check /ODC= and the size switch, or /RC "
        "to save it unchecked",
        unsigned(settings.scsi_id), what, from.c_str(), unsigned(sum & 0xFFFF)));
}

constexpr uint32_t row_bytes = 16;
constexpr std::size_t stamp_offset = 0xF0;
constexpr std::size_t fix_offset = 0xFE;

// Upper-case hex digit pairs of every byte: the rows are formatted from this
// table, a million of them for a large image.
constexpr std::array<char, 512> make_hex_pairs() {
    std::array<char, 512> t{};
    constexpr char digits[] = "0123456789ABCDEF";
    for (int b = 0; b < 256; ++b) {
        t[std::size_t(2 * b)] = digits[b >> 4];
        t[std::size_t(2 * b + 1)] = digits[b & 15];
    }
    return t;
}
constexpr std::array<char, 512> hex_pairs = make_hex_pairs();

char* put_hex(char* out, uint8_t byte) {
    std::memcpy(out, &hex_pairs[std::size_t(2) * byte], 2);
    return out + 2;
}

// The S-record forms by srec_type: S1 with 16-bit, S2 with 24-bit and S3
// with 32-bit addresses, and the closing record of each.
struct RowForm {
    std::string_view start;
    uint8_t count;
    int address_bytes;
    uint64_t address_limit;
    std::string_view closing;
};

// The image reaches addresses the chosen S-record form cannot hold.
[[noreturn]] void end_on_row_address(const state::RunSettings& settings, const RowForm& form) {
    // Only the longer forms help: /F2 is no remedy for S2 records.
    platform::end_with_reason(platform::msg_address_abnormal, "[save_s28]", platform::format(
        "the image (up to 0x%X) reaches beyond the addresses S%u records hold (below 0x%llX); %s writes longer "
        "addresses",
        unsigned(settings.rom_size), unsigned(form.address_bytes - 1), (unsigned long long)(form.address_limit),
        form.address_bytes == 2 ? "/F2 or /F3" : "/F3"));
}

const RowForm& row_form(const state::RunSettings& settings) {
    static constexpr RowForm s1{"S113", 0x13, 2, 0x10000, "S9030000FC\r\n"};
    static constexpr RowForm s2{"S214", 0x14, 3, 0x1000000, "S804000000FB\r\n"};
    static constexpr RowForm s3{"S315", 0x15, 4, 0x100000000, "S70500000000FA\r\n"};
    switch (settings.srec_type) {
    case 1: return s1;
    case 3: return s3;
    default: return s2;
    }
}

// The longest row: "S315", 8 address digits, 32 data digits, 2 checksum
// digits, CR LF.
constexpr std::size_t longest_row = 4 + 8 + 32 + 2 + 2;

// Formats one row of 16 data bytes, CR LF included, at `out`; returns the
// end of the row.  The rows of a whole image pass through here, so it works
// on a plain buffer.
char* format_row(char* out, const RowForm& form, uint32_t address, const uint8_t* data) {
    std::memcpy(out, form.start.data(), 4);
    out += 4;
    uint32_t sum = form.count;
    for (int i = form.address_bytes - 1; i >= 0; --i) {
        const uint8_t b = uint8_t(address >> (8 * i));
        out = put_hex(out, b);
        sum += b;
    }
    for (uint32_t i = 0; i < row_bytes; ++i) {
        out = put_hex(out, data[i]);
        sum += data[i];
    }
    out = put_hex(out, uint8_t(~sum));
    *out++ = '\r';
    *out++ = '\n';
    return out;
}

std::span<const uint8_t> block(const state::Run& run) { return {run.staging_buffer.data(), run.settings.step_size}; }

// Sets the fix word at 0xFE-0xFF so that the block's words plus `sum_before`
// come to 0 modulo 0x10000; returns the fix word.
uint16_t fix_block(state::Run& run, uint32_t sum_before) {
    auto& staging = run.staging_buffer;
    staging[fix_offset] = 0;
    staging[fix_offset + 1] = 0;
    const uint32_t s = header::word_sum(block(run)) + sum_before;
    const uint16_t fix = uint16_t(0u - s);
    staging[fix_offset] = uint8_t(fix >> 8);
    staging[fix_offset + 1] = uint8_t(fix);
    return fix;
}

void add_to_region_sums(state::Run& run, uint32_t address, uint32_t s) {
    const auto& st = run.settings;
    state::RegionSums& sums = run.sums;
    if (address < st.vector_address) sums.vector_sum += s;
    if (address >= st.vector_address && address < st.odc_address) sums.odc_sum += s;
    if (address >= st.odc_address && address < st.rom_size) sums.odd_sum += s;
    if (address >= st.vector_address && address < st.rom_size) sums.image_sum += s;
    sums.total_sum += s;
}

constexpr std::size_t batch_size = platform::OutputFile::batch_size;
// The rows are three times the bytes they hold: they gather for four
// batches, so that they go out in about as many writes as the binary.
constexpr std::size_t srec_batch_size = 4 * batch_size;

[[noreturn]] void end_on_srec_write(const platform::OutputFile& srec) {
    platform::end_on_file(platform::msg_write_error, srec.name(), "[save_s28]", errno);
}

// Room for `n` more bytes behind those gathered (up to `batch` in all); the
// buffer, made at its largest the first time, keeps its size.
char* gather_room(Gathered& gathered, std::size_t n, std::size_t batch) {
    if (gathered.bytes.size() < std::max(batch, n)) gathered.bytes.resize(std::max(batch, n));
    return gathered.bytes.data() + gathered.used;
}

// Writes the gathered rows.
void write_srec(ImageOutputs& outputs) {
    Gathered& rows = outputs.srec_rows;
    if (rows.used > 0 && !outputs.srec.write(rows.bytes.data(), rows.used)) end_on_srec_write(outputs.srec);
    rows.used = 0;
}

void show_writing(int16_t row) {
    console::set_color(console::cyan);
    console::locate(62, row);
    console::text("(writing)");
}

void clear_writing(int16_t row) {
    console::set_color(console::normal);
    console::locate(62, row);
    console::text("         ");
}

// save_s28 and trace_s28: `outputs` is null for a job that writes no S-records.
void sum_and_write_rows(Transfer& engine, ImageOutputs* outputs) {
    state::Run& run = engine.run;
    const auto& st = run.settings;
    const state::RunMode& mode = engine.panel.mode();
    state::RegionSums& sums = run.sums;
    const uint32_t step = st.step_size;
    const uint32_t address = engine.transfer.block_address;
    const bool last_block = address >= st.rom_size - step;

    if (mode.fast_mode == 0) clear_writing(16);

    // The upload marks the block that ends the ODC part and makes that part,
    // and then the whole image, sum to zero.
    if (address == st.odc_address - step && mode.no_odc_checksum == 0 && st.job_type == state::job_upload) {
        if (st.no_odc_stamp == 0) put_stamp(run);
        sums.odc_fix = fix_block(run, sums.odc_sum);
    }
    if (last_block && st.no_total_checksum == 0 && st.job_type == state::job_upload) {
        // Computed afresh from the block: when the ODC part ends with the
        // image, both fix-ups fall on this block and this one must win.
        fix_block(run, sums.image_sum);
    }

    add_to_region_sums(run, address, header::word_sum(block(run)));

    if (mode.trace_revision == 1) header::disp_rev(run, 0);

    if (last_block && mode.no_odc_checksum == 0) {
        if ((sums.odc_sum & 0xFFFF) != 0) end_on_read_sum(st, platform::msg_odc_sum_abnormal, "ODC firmware", sums.odc_sum);
        if ((sums.image_sum & 0xFFFF) != 0) end_on_read_sum(st, platform::msg_transfer_sum_abnormal, "image", sums.image_sum);
    }

    const RowForm& form = row_form(st);
    const bool to_file = outputs != nullptr && st.no_srec_output == 0;
    if (!to_file && mode.trace_data == 0) {
        // Nobody reads the rows: only their addresses are checked.
        // (Row addresses are 32 bits: S3 rows have no limit to pass.)
        if (step > 0 && form.address_limit <= UINT32_MAX &&
            uint64_t(address) + step - row_bytes >= form.address_limit)
            end_on_row_address(st, form);
        engine.panel.show_progress(address);
        return;
    }
    // The block's rows are formatted behind those gathered for the file
    // (written first when they would not fit), or, for the screen alone,
    // one at a time.
    static std::array<char, longest_row> screen_row;
    char* begin = screen_row.data();
    if (to_file) {
        if (!outputs->srec.is_open()) end_on_srec_write(outputs->srec);
        const std::size_t most = (step / row_bytes) * longest_row + form.closing.size();
        if (outputs->srec_rows.used + most > srec_batch_size) write_srec(*outputs);
        begin = gather_room(outputs->srec_rows, most, srec_batch_size);
    }
    char* end = begin;
    uint32_t row_address = address;
    for (uint32_t offset = 0; offset < step; offset += row_bytes) {
        if (row_address >= form.address_limit) {
            if (to_file) {
                outputs->srec_rows.used = std::size_t(end - outputs->srec_rows.bytes.data());
                run.files.outputs[0].add(begin, std::size_t(end - begin));
                write_srec(*outputs);
            }
            end_on_row_address(st, form);
        }
        char* const row = end;
        end = format_row(end, form, row_address, run.staging_buffer.data() + offset);
        if (mode.trace_data == 1) {
            console::set_color(console::cyan);
            console::locate(2, 22);
            // The row without its CR, as the screen shows a line.
            console::raw(std::string_view(row, std::size_t(end - row - 2)));
            console::raw("\n");
            console::set_color(console::normal);
        }
        row_address += row_bytes;
        if (!to_file) end = begin;
    }
    if (to_file) {
        if (mode.fast_mode == 0 && step > 0) show_writing(16);
        if (address == st.rom_size - step) {
            std::memcpy(end, form.closing.data(), form.closing.size());
            end += form.closing.size();
        }
        Gathered& gathered = outputs->srec_rows;
        gathered.used = std::size_t(end - gathered.bytes.data());
        run.files.outputs[0].add(begin, std::size_t(end - begin));
        if (gathered.used >= srec_batch_size) write_srec(*outputs);
    }

    engine.panel.show_progress(address);
}

}  // namespace

void save_s28(Transfer& engine, ImageOutputs& outputs) { sum_and_write_rows(engine, &outputs); }

void trace_s28(Transfer& engine) { sum_and_write_rows(engine, nullptr); }

void put_stamp(state::Run& run) {
    const state::RunSettings& settings = run.settings;
    const auto& d = run.clock.date_text;
    const auto& t = run.clock.time_text;
    uint8_t* stamp = run.staging_buffer.data() + stamp_offset;
    stamp[0] = uint8_t(console::to_hex_chars(d[0], d[1]));
    stamp[1] = uint8_t(console::to_hex_chars(d[2], d[3]));
    stamp[2] = uint8_t(console::to_hex_chars(d[5], d[6]));
    stamp[3] = uint8_t(console::to_hex_chars(d[8], d[9]));
    stamp[4] = uint8_t(console::to_hex_chars(t[0], t[1]));
    stamp[5] = uint8_t(console::to_hex_chars(t[3], t[4]));
    stamp[6] = uint8_t(console::to_hex_chars(t[6], t[7]));
    stamp[7] = uint8_t(settings.buffer_id);
    stamp[8] = uint8_t(settings.oem_code);
    stamp[9] = 0;
    stamp[10] = 'U';
    stamp[11] = 'P';
    stamp[12] = ' ';
    stamp[13] = 'A';
}

namespace {

[[noreturn]] void end_on_bin_write(const platform::OutputFile& binary) {
    platform::end_on_file(platform::msg_write_error, binary.name(), "[save_bin]", errno);
}

void write_bin(ImageOutputs& outputs) {
    Gathered& bytes = outputs.binary_bytes;
    if (bytes.used > 0 && !outputs.binary.write(bytes.bytes.data(), bytes.used)) end_on_bin_write(outputs.binary);
    bytes.used = 0;
}

}  // namespace

void save_bin(Transfer& engine, ImageOutputs& outputs) {
    const auto& st = engine.run.settings;
    const auto& staging = engine.run.staging_buffer;
    const state::RunMode& mode = engine.panel.mode();
    const uint32_t step = st.step_size;
    if (mode.fast_mode == 0) clear_writing(17);
    if (!outputs.binary.is_open()) end_on_bin_write(outputs.binary);
    // Written from a copy, which is then compared with the block, so that a
    // block changed underneath the write is caught.  The copy is the one
    // gathered for the file's next write.
    Gathered& gathered = outputs.binary_bytes;
    if (gathered.used + step > batch_size) write_bin(outputs);
    char* const copy = gather_room(gathered, step, batch_size);
    std::memcpy(copy, staging.data(), step);
    gathered.used += step;
    engine.run.files.outputs[1].add(copy, step);
    if (std::memcmp(copy, staging.data(), step) != 0)
    {
        platform::end_with_reason(platform::msg_abnormal_data_picked_up, "[save_bin]", "a block changed in memory while it was written (failing memory); the output "
                                       "was not kept");
    }
    if (gathered.used >= batch_size) write_bin(outputs);
    if (mode.fast_mode == 0) show_writing(17);
}

void flush_srec(ImageOutputs& outputs) {
    if (outputs.srec_rows.used > 0) write_srec(outputs);
}

void flush_bin(ImageOutputs& outputs) {
    write_bin(outputs);
    if (!outputs.binary.flush()) end_on_bin_write(outputs.binary);
}

void flush_outputs(ImageOutputs& outputs) {
    flush_srec(outputs);
    if (outputs.binary.is_open() || outputs.binary_bytes.used > 0) flush_bin(outputs);
}

void save_image(Transfer& engine, ImageOutputs& outputs) {
    const auto& st = engine.run.settings;
    engine.panel.show_mode();
    save_s28(engine, outputs);
    if (st.binary_output == 1 &&
        !(st.skip_below_vector == 1 && engine.transfer.block_address < st.vector_address))
        save_bin(engine, outputs);
    engine.transfer.block_address += st.step_size;
    engine.recycle_staging();
}

}  // namespace orv7::image
