// Runs a piece of the program as the driver runs a job: an end of the run
// through the end routine is caught, and the failure report follows the end
// line as it does in the real program.  Shared by the unit tests and the
// fuzz targets, so it needs nothing from GoogleTest.
#pragma once

#include <optional>
#include <utility>

#include <cstdint>

#include "driver/program.h"
#include "platform/process_end.h"
#include "scsi/aspi.h"

namespace orv7::test {

// How a run ended.
struct Ended {
    bool ended = false;   // false: the routine returned
    int status = -1;      // exit status; -1 when it returned
    int message = -1;     // message code of the end routine; -1 when none

    // The exit status when the run ended, nothing when it returned.
    std::optional<int> exit_status() const { return ended ? std::optional<int>(status) : std::nullopt; }
};

// The failure report asks the device at `scsi_id` through `aspi`, as the
// driver's would.
template <class F>
Ended run_to_end(scsi::Aspi& aspi, uint16_t scsi_id, F&& f) {
    try {
        std::forward<F>(f)();
    } catch (const platform::ProcessEnd& end) {
        driver::after_end_line(aspi, scsi_id, end);
        return {true, end.status, end.message};
    }
    return {};
}

}  // namespace orv7::test
