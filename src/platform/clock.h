// Calendar time and the local date and time.
#pragma once

#include <ctime>

namespace orv7::platform {

std::time_t now_seconds();

struct LocalTime {
    int year, month, day, hour, minute, second;
};
LocalTime local_time();

}  // namespace orv7::platform
