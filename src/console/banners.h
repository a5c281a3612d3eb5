// Usage screen, job banners, elapsed time, date and time texts.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <string>

#include "state/records.h"

namespace orv7::console {

// The usage screen; ends the run with `status` (0 when no words or /? alone
// asked for it, 1 when the words chose no job).
[[noreturn]] void show_usage(int status);
// A job's title without its brackets ("Down load  program for DOS/V Ver
// 1.06"), for the plain start line; empty for no job.
std::string title_text(uint16_t job_type);
void show_title(uint16_t job_type);
void show_access_time(std::time_t start);
void get_date_text(state::ClockTexts& clock);
void get_time_text(state::ClockTexts& clock);

// The elapsed-time text for a count of seconds (wraps at 16 bits).
std::string access_time_text(uint32_t seconds);

}  // namespace orv7::console
