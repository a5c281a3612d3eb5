// --list: what answers at every target of the manager table.  Only INQUIRY,
// TEST UNIT READY and READ CAPACITY are sent, and nothing at all to a target
// another run holds.
#pragma once

#include <string>

#include "scsi/aspi.h"

namespace orv7::driver {

// Probes every target of the manager's table and returns the listing:
// one line a target, or with `json` one JSON object (made with nlohmann-json).
std::string list_targets(scsi::Aspi& aspi, bool json);

}  // namespace orv7::driver
