// Under --verify, what a job sends is kept aside so that what the device
// gives back can be compared with it (the run's verification.sent).  Without
// --verify these do nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "state/verify.h"

namespace orv7::image {

// Opens the copy before the job sends anything; a temporary folder that
// refuses it ends the run with msg_write_error and `tag`, the reason on
// standard error.
void start_sent_copy(state::Verification& verification, const char* tag);

// Keeps n bytes sent at `position`; bytes sent again at a position replace
// the earlier ones.  A failed write ends the run as above.
void keep_sent(state::Verification& verification, uint64_t position, const uint8_t* data, std::size_t n,
               const char* tag);

}  // namespace orv7::image
