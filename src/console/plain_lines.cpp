#include "console/plain_lines.h"

#include <algorithm>
#include <ctime>
#include <iterator>

#include "console/status_panel.h"
#include "platform/locale_kind.h"
#include "platform/screen.h"
#include "state/image_areas.h"

namespace orv7::console {

namespace {

using platform::screen;

// Least time between two progress lines; the first and the closing line do not wait for it.
constexpr long long progress_interval_ms = 1000;
// Both the number of bytes shown and the least the buffer must hold.
constexpr std::size_t sense_length = 18;

// Asked at every block: the coarse clock is read from memory the kernel
// keeps (a tick's resolution, plenty for lines a second apart), never by a
// system call, which a machine without a fast clock source makes of the
// fine one.
long long now_ms() {
    struct timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Where block_address starts and ends over the job's transfer: the byte
// count the run panel shows as the end, from the point the job counts from.
struct Span {
    // Values of block_address, not lengths. end may lie below first; the callers then take the
    // total as 0.
    uint64_t first, end;
};

Span transfer_span(const state::RunSettings& s) {
    // The header and the firmware above the vector area, as the panel counts
    // them; with no firmware above the vector address, the header alone.
    const uint64_t sent = s.vector_address <= s.rom_size ? state::download_end(s) : state::header_size;
    switch (s.job_type) {
    case state::job_download: return {0, sent};
    case state::job_vector_load: return {0, state::vector_load_end};
    case state::job_disk_write: {
        // The image goes to each of the four areas in turn.
        const uint64_t image = uint64_t(s.rom_size) - std::min(s.vector_address, s.rom_size);
        return s.binary_input == 1 ? Span{s.vector_address, s.vector_address + 4 * image} : Span{0, sent};
    }
    default: return {s.vector_address, s.rom_size};   // upload and disk read
    }
}

// The revision report's latest lines, which go out once, before the end
// line: the end routine writes them, and it is reached from wherever a run
// ends, with nothing handed to it.
std::vector<std::string> kept_revision_report;

}  // namespace

bool plain_mode() { return screen().mode() == platform::OutputMode::plain; }

std::string ascii_stand_ins(std::string_view cp932) {
    struct StandIn {
        unsigned char lead, trail;
        std::string_view ascii;
    };
    static constexpr StandIn stand_ins[] = {
        {0x81, 0x9B, "o"},    // white circle
        {0x81, 0x7E, "x"},    // multiplication sign
        {0x81, 0xA8, "->"},   // rightwards arrow
        {0x81, 0xAB, "v"},    // downwards arrow
    };
    std::string out;
    out.reserve(cp932.size());
    for (std::size_t i = 0; i < cp932.size(); ++i) {
        const auto c = static_cast<unsigned char>(cp932[i]);
        const bool lead = (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
        // Single bytes are copied, and so is a lead byte at the very end, which has no trail byte
        // to read.
        if (!lead || i + 1 >= cp932.size()) {
            out += cp932[i];
            continue;
        }
        // A double-byte character is taken whole: its trail byte never
        // starts another.
        const auto t = static_cast<unsigned char>(cp932[i + 1]);
        const auto found = std::find_if(std::begin(stand_ins), std::end(stand_ins),
                                        [&](const StandIn& s) { return s.lead == c && s.trail == t; });
        if (found != std::end(stand_ins)) out += found->ascii;
        else out.append(cp932.substr(i, 2));
        // Steps over the trail byte; the loop's own increment steps over the lead.
        ++i;
    }
    return out;
}

std::string plain_text(std::string_view cp932) {
    // The screen converts to UTF-8 when the locale's character set is UTF-8.
    if (screen().utf8() || platform::locale_kind() == platform::LocaleKind::cp932)
        return screen().program_text(cp932);
    // Other locales cannot show the double-byte marks, so those become ASCII.
    return ascii_stand_ins(cp932);
}

void plain_line(std::string_view cp932) {
    if (plain_mode()) screen().line(plain_text(cp932));
}

// Neither converts nor checks the mode: the caller must have done both.
void plain_bytes_line(std::string_view bytes) { screen().line(bytes); }

std::string progress_line(uint64_t done, uint64_t total, long long elapsed_ms) {
    // Rounds down, so 999 of 1000 is 99%. A total of 0 counts as 100% and avoids the division.
    const unsigned percent = total == 0 ? 100u : unsigned(std::min<uint64_t>(done, total) * 100 / total);
    std::string line = platform::format("%u%% %llu of %llu bytes", percent, static_cast<unsigned long long>(done),
                                        static_cast<unsigned long long>(total));
    // No rate without time or data to divide. MB means 1,000,000 bytes: 2,000,000 bytes in 4000 ms
    // are 0.5 MB/s.
    if (elapsed_ms > 0 && done > 0)
        line += platform::format(", %.1f MB/s", double(done) / 1e6 / (double(elapsed_ms) / 1000.0));
    return line;
}

void StatusPanel::plain_progress(uint32_t block_address) {
    if (!plain_mode()) return;
    auto& p = plain_progress_;
    if (p.completed) return;
    const Span span = transfer_span(settings_);
    const uint64_t total = span.end > span.first ? span.end - span.first : 0;
    const uint64_t at = block_address;
    const uint64_t done = std::min(at > span.first ? at - span.first : 0, total);
    const long long now = now_ms();
    if (!p.started) {
        p.started = true;
        p.start_ms = p.last_line_ms = now;
        screen().line(progress_line(0, total, 0));
        return;
    }
    // 100% is said only when the transfer has completed.
    if (done >= total || now - p.last_line_ms < progress_interval_ms) return;
    p.last_line_ms = now;
    screen().line(progress_line(done, total, now - p.start_ms));
}

void StatusPanel::plain_transfer_complete() {
    if (!plain_mode()) return;
    auto& p = plain_progress_;
    if (p.completed) return;
    const Span span = transfer_span(settings_);
    const uint64_t total = span.end > span.first ? span.end - span.first : 0;
    const long long now = now_ms();
    if (!p.started) {
        p.started = true;
        p.start_ms = now;
        screen().line(progress_line(0, total, 0));
    }
    p.completed = true;
    screen().line(progress_line(total, total, now - p.start_ms));
}

void StatusPanel::plain_read_back_progress(uint64_t done, uint64_t total) {
    if (!plain_mode()) return;
    auto& p = plain_read_back_;
    if (p.completed) return;
    const long long now = now_ms();
    if (!p.started) {
        p.started = true;
        p.start_ms = p.last_line_ms = now;
        screen().line("verify: " + progress_line(0, total, 0));
        if (done < total) return;
    }
    if (done >= total) {
        p.completed = true;
        screen().line("verify: " + progress_line(total, total, now - p.start_ms));
        return;
    }
    if (now - p.last_line_ms < progress_interval_ms) return;
    p.last_line_ms = now;
    screen().line("verify: " + progress_line(done, total, now - p.start_ms));
}

void keep_revision_report(std::vector<std::string> lines) {
    if (plain_mode()) kept_revision_report = std::move(lines);
}

void write_revision_report() {
    if (!plain_mode()) return;
    for (const std::string& line : kept_revision_report) screen().line(line);
    kept_revision_report.clear();
}

void forget_revision_report() { kept_revision_report.clear(); }

void plain_sense_line(std::span<const uint8_t> image_buffer) {
    if (!plain_mode() || image_buffer.size() < sense_length) return;
    std::string line = "sense:";
    for (std::size_t i = 0; i < sense_length; ++i) line += platform::format(" %02X", unsigned(image_buffer[i]));
    screen().line(line);
}

}  // namespace orv7::console
