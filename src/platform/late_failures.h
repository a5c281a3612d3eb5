// Failures that do not stop a job but make its run a failure: standard
// output that could not be written, a command log that stopped.  The job
// runs to its end and its files are complete; the run then ends with
// status 1 and each reason on standard error.
#pragma once

#include <string>
#include <vector>

namespace orv7::platform {

// Notes a reason (once per distinct text).
void note_late_failure(const std::string& reason);
// The reasons noted so far, in order.
const std::vector<std::string>& late_failures();
// For tests: forgets them.
void clear_late_failures();

}  // namespace orv7::platform
