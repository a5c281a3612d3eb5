#include "jobs/verify.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/process_end.h"
#include "console/plain_lines.h"
#include "console/screen_control.h"
#include "console/status_panel.h"
#include "header/download_header.h"
#include "jobs/reading_steps.h"
#include "platform/screen.h"
#include "platform/terminal.h"
#include "scsi/commands.h"
#include "state/records.h"
#include "state/settings.h"
#include "state/verify.h"

namespace orv7::jobs {

namespace {

// How the bytes read back compare with those sent.
struct Differences {
    // Runs on over all pieces of a check; first and first_area mean something only once this is
    // above 0.
    uint64_t count = 0;
    uint64_t first = 0;   // where the first one lies (the caller's kind of position)
    int first_area = 0;

    // Equal pieces cost one memcmp; only a differing piece is walked byte by byte. If byte 2 of a
    // piece at position 0x100 is the first to differ, first becomes 0x102. Areas count from 1, and
    // 0 stands for a check without areas.
    void compare(const uint8_t* got, const uint8_t* sent, std::size_t n, uint64_t position, int area = 0) {
        if (std::memcmp(got, sent, n) == 0) return;
        for (std::size_t i = 0; i < n; ++i) {
            if (got[i] == sent[i]) continue;
            // The old count is tested, so later differences raise the count but leave the first
            // position alone.
            if (count++ == 0) {
                first = position + i;
                first_area = area;
            }
        }
    }
};

// The bytes kept at `position` into `out`; the copy must hold them all.
void read_sent(state::Verification& verification, uint64_t position, std::vector<uint8_t>& out, std::size_t n,
               const char* tag) {
    out.resize(n);
    if (verification.sent.file.read_at(out.data(), n, position) != long(n)) {
        platform::exit_message_saying(platform::msg_read_error, tag, "verify: the copy of the data sent cannot be read back");
    }
}

void show_verify_mark(const char* mark) {
    console::set_color(console::cyan);
    console::locate(62, 20);
    console::text(mark);
    console::set_color(console::normal);
}

// The bytes of the ranges sent from `from` on.
uint64_t bytes_sent(const state::Verification& verification, uint64_t from = 0) {
    uint64_t n = 0;
    for (const state::SentCopy::Range& r : verification.sent.ranges)
        if (r.to > from) n += r.to - std::max(r.from, from);
    return n;
}

// The read-back runs over the image from its start again, once the job's
// own transfer has completed.
void begin_read_back(Job& job, uint64_t total) {
    job.run.verification.outcome = state::VerifyOutcome::interrupted;
    platform::refresh_signal_records_now();
    job.panel.plain_transfer_complete();
    job.panel.restart_progress();
    show_verify_mark("(verify) ");
    job.panel.plain_read_back_progress(0, total);
}

void end_read_back(Job& job, uint64_t total) {
    show_verify_mark("         ");
    job.panel.plain_read_back_progress(total, total);
}

// One piece about to be read back, `done` bytes before it: progress to its
// end, the mode mark and a key poll (Esc still ends the run).
void show_piece(Job& job, uint64_t done, uint64_t total, uint32_t end_address, const char* first, uint32_t a,
                const char* second, uint32_t b) {
    job.panel.plain_read_back_progress(done, total);
    job.panel.show_progress_to(end_address);
    job.panel.show_mode();
    show_transfer(job, first, a, second, b);
}

// The read-back found the device wrong: `reason` says where.
[[noreturn]] void failed(state::Verification& verification, const char* tag, std::string reason) {
    verification.outcome = state::VerifyOutcome::failed;
    platform::exit_message_saying(platform::msg_abnormal_data_picked_up, tag, std::move(reason));
}

const char* bytes_differ(uint64_t count) { return count == 1 ? "byte read back differs" : "bytes read back differ"; }

}  // namespace

void refuse_to_verify_vector_area(const state::Verification& verification, const char* tag) {
    if (!verification.wanted) return;
    platform::exit_message_saying(platform::msg_option_abnormal, tag, "--verify: the vector area cannot be read back (the memory read 0xF1 reads the device "
                         "memory only); no firmware was sent");
}

void verify_memory(Job& job, const char* tag) {
    state::Verification& verification = job.run.verification;
    if (!verification.wanted) return;
    const auto& s = job.run.settings;
    // The header stays in the device's buffer; the memory holds what follows it.
    const uint64_t total = bytes_sent(verification, header::header_size);
    if (total > 0) begin_read_back(job, total);
    Differences d;
    uint64_t read_back = 0;
    std::vector<uint8_t> sent;
    for (const state::SentCopy::Range& r : verification.sent.ranges) {
        for (uint64_t at = std::max<uint64_t>(r.from, header::header_size); at < r.to;) {
            const uint32_t n = uint32_t(std::min<uint64_t>(s.step_size, r.to - at));
            const uint32_t address = uint32_t(at - header::header_size);
            show_piece(job, read_back, total, s.vector_address + address + n, "buf = ", address, "len = ", n);
            if (scsi::read_memory(job.aspi, s.scsi_id, 0, 0, address, n) != 0)
                platform::exit_message(platform::msg_scsi_command_error, tag);
            read_sent(verification, at, sent, n, tag);
            d.compare(job.run.image_buffer.data(), sent.data(), n, address);
            read_back += n;
            at += n;
        }
    }
    if (total == 0) {
        // Nothing reached the memory through the buffer (the block-address
        // path writes elsewhere): nothing is proven.
        failed(verification, tag, "verify failed: no firmware was sent into the device memory, nothing to read back");
    }
    end_read_back(job, total);
    if (d.count > 0) {
        failed(verification, tag, platform::format(
            "verify failed: %llu %s from the firmware sent; the first at image address 0x%08lX (device memory 0x%06lX)",
            static_cast<unsigned long long>(d.count), bytes_differ(d.count),
            static_cast<unsigned long>(uint32_t(s.vector_address + d.first)), static_cast<unsigned long>(d.first)));
    }
    verification.outcome = state::VerifyOutcome::passed;
}

void verify_areas(Job& job, const Medium& medium, uint32_t piece_size, const char* tag) {
    state::Verification& verification = job.run.verification;
    if (!verification.wanted) return;
    const auto& s = job.run.settings;
    const uint32_t length = medium.block_length;
    const uint64_t total = medium.area_start.size() * bytes_sent(verification);
    if (total > 0) begin_read_back(job, total);
    Differences d;
    uint64_t read_back = 0;
    std::vector<uint8_t> sent;
    for (std::size_t area = 0; area < medium.area_start.size(); ++area) {
        job.panel.restart_progress();
        for (const state::SentCopy::Range& r : verification.sent.ranges) {
            for (uint64_t at = r.from; at < r.to;) {
                const uint32_t n = uint32_t(std::min<uint64_t>(piece_size, r.to - at));
                const uint32_t lba = uint32_t(medium.area_start[area] + at / length);
                const uint32_t count = (n + length - 1) / length;
                show_piece(job, read_back, total, uint32_t(s.vector_address + at + n), "LBA = ", lba, "BC  = ",
                           count);
                if (scsi::read10(job.aspi, s.scsi_id, lba, count, length) != 0)
                    platform::exit_message(platform::msg_scsi_command_error, tag);
                read_sent(verification, at, sent, n, tag);
                d.compare(job.run.image_buffer.data(), sent.data(), n, at, int(area + 1));
                read_back += n;
                at += n;
            }
        }
    }
    if (total == 0) {
        failed(verification, tag, "verify failed: nothing was written to the medium, nothing to read back");
    }
    end_read_back(job, total);
    if (d.count > 0) {
        const uint32_t lba = uint32_t(medium.area_start[std::size_t(d.first_area - 1)] + d.first / length);
        failed(verification, tag, platform::format(
            "verify failed: %llu %s from the image written; the first in area %d at image offset 0x%06llX (LBA %lu)",
            static_cast<unsigned long long>(d.count), bytes_differ(d.count), d.first_area,
            static_cast<unsigned long long>(d.first), static_cast<unsigned long>(lba)));
    }
    verification.outcome = state::VerifyOutcome::passed;
}

}  // namespace orv7::jobs
