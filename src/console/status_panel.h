// Status panel, progress, mode mark and keys.
#pragma once

#include <cstdint>

namespace orv7::console {

void show_run_panel();
void show_totals();
// The running address: the end of the block being sent (block_address +
// step_size), or `next`; in fast mode only every 16 KiB past progress_mark.
void show_progress();
void show_progress_to(uint32_t next);
// One key poll and, when pending, the mode mark.  Esc ends the run (status 2).
void show_mode();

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
