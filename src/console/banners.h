// Usage screen, job banners, elapsed time, date and time texts.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <string>

namespace orv7::console {

[[noreturn]] void show_usage();
void show_title(uint16_t job_type);
void show_access_time(std::time_t start);
void get_date_text();
void get_time_text();

// The elapsed-time text for a count of seconds (wraps at 16 bits).
std::string access_time_text(uint32_t seconds);

}  // namespace orv7::console
