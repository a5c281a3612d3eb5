// Status panel, progress, mode mark and keys.
#pragma once

#include <cstdint>

#include "state/records.h"
#include "state/settings.h"

namespace orv7::console {

// The panel of one run: it shows the running address and the totals, polls
// the keys and owns the run mode they change, and keeps plain output's
// progress lines.
class StatusPanel {
public:
    explicit StatusPanel(const state::RunSettings& settings)
        : settings_(settings), mode_(state::run_mode_of(settings)) {}

    // `block_address`: where the transfer starts.
    void show_run_panel(uint32_t block_address);
    void show_totals();
    // The running address: the end of the block being sent (block_address +
    // step_size), or `next`; in fast mode only every 16 KiB past the last mark.
    void show_progress(uint32_t block_address);
    void show_progress_to(uint32_t next);
    // One key poll and, when pending, the mode mark.  Esc ends the run (status 2).
    void show_mode();
    // A second pass over the image (the read-back) shows its progress from
    // the start again.
    void restart_progress() { progress_mark_ = 0; }

    const state::RunMode& mode() const { return mode_; }
    // The transfer notes that the ODC checksum no longer applies.
    void drop_odc_checksum() { mode_.no_odc_checksum = 1; }

    // Plain output's progress: "<p>% <done> of <total> bytes[, <rate> MB/s]"
    // for the job's transfer as `block_address` stands: the first call
    // writes the 0% line, later ones at most one a second; 100% waits for
    // plain_transfer_complete.
    void plain_progress(uint32_t block_address);
    void plain_transfer_complete();
    // The read-back of --verify: "verify: " and a progress line of the bytes
    // read back, the 0% line at the first call, the 100% line when `done`
    // reaches `total`, between them at most one a second.
    void plain_read_back_progress(uint64_t done, uint64_t total);
    // What plain output remembers of the transfer's progress lines (a test
    // ages it instead of waiting a second).
    state::PlainProgress& plain_progress_lines() { return plain_progress_; }

private:
    const state::RunSettings& settings_;
    state::RunMode mode_;
    uint32_t progress_mark_ = 0;   // the last address fast mode showed
    state::PlainProgress plain_progress_;
    state::PlainProgress plain_read_back_;
};

// Lines the jobs and transfers share:
// the running address and its size in megabits (rows 1-2);
void show_running_address(uint32_t address);
// two transfer values at the bottom right ("buf = ", "len = " or "LBA = ",
// "BC  = "), rows 22-23 from column 60;
void show_transfer_values(const char* first, uint32_t a, const char* second, uint32_t b);
// the trace sums "sum=", "len=", "buf=" (and "cnt=") at column 2, rows 10-13.
void show_sum_lines(uint32_t sent_sum, uint32_t length, uint32_t block_sum, bool with_count = false,
                    uint32_t count = 0);

}  // namespace orv7::console
