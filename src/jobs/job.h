// What a job is handed: the run's transfer engine, which holds the run (its
// settings, file names and records), the manager access and the status
// panel, and where the transfer stands.
#pragma once

#include "image/transfer.h"

namespace orv7::jobs {

using Job = image::Transfer;

}  // namespace orv7::jobs
