// The program's entry: the run from start-up to its end.
#pragma once

#include "platform/process_end.h"

namespace orv7::driver {

// What follows the end line of a run that ended: for a SCSI failure
// (console::is_device_failure) the device's sense data on the DUMP panel.
void after_end_line(const platform::ProcessEnd& end);

// Returns the exit status; main() is a thin wrapper around this.
int run_program(int argc, char** argv);

}  // namespace orv7::driver
