// Status panel, progress, mode mark and keys.
#pragma once

#include <cstdint>

namespace orv7::console {

inline uint32_t progress_mark = 0;

void show_run_panel();
void show_totals();
void show_progress();
// One key poll and, when pending, the mode mark.  Esc ends the run (status 2).
void show_mode();

}  // namespace orv7::console
