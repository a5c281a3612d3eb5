// pause_for, in an object file of its own: the fuzz targets link a
// definition of theirs ahead of the library (fuzz/harness.cpp).
#include <time.h>

#include <cerrno>

#include "platform/terminal.h"

namespace orv7::platform {

void pause_for(std::chrono::milliseconds duration) {
    struct timespec ts;
    ts.tv_sec = duration.count() / 1000;
    ts.tv_nsec = (duration.count() % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace orv7::platform
