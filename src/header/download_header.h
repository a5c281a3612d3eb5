// The 64-byte download header.
#pragma once

#include <array>
#include <cstdint>

#include "platform/files.h"

namespace orv7::header {

// Builds the job's header (download: read from `input`) and places it at the
// start of the image buffer.  Ends with code 36 when a download file does
// not begin with "D".
void read_rev(platform::InputFile* input);
// The header of upload and disk read, stamped with the date and revision.
void make_up_header();

}  // namespace orv7::header
