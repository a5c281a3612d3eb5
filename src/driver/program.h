// The program's entry: the run from start-up to its end.
#pragma once

#include <cstdint>

#include "platform/process_end.h"
#include "scsi/aspi.h"

namespace orv7::driver {

// What follows the end line of a run that ended: for a SCSI failure
// (console::is_device_failure) the reason, and the sense data of the device
// at `scsi_id` on the DUMP panel, asked through `aspi`.
void after_end_line(scsi::Aspi& aspi, uint16_t scsi_id, const platform::ProcessEnd& end);

// Returns the exit status; main() is a thin wrapper around this.
int run_program(int argc, char** argv);

}  // namespace orv7::driver
