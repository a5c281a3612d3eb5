// --verify: whether the writing jobs read back what they wrote, the copy of
// what they sent that the read-back is compared with, and how it came out.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/scratch_file.h"

namespace orv7::state {

// interrupted: the read-back began and has not finished (the run ended
// before it did, whichever way).
enum class VerifyOutcome : uint8_t { off, interrupted, passed, failed };

// The bytes a job sent, at their positions: the device's buffer offsets for
// WRITE BUFFER, the image offsets for the pieces of a disk write.  Kept in a
// scratch file, never whole in memory (an image may be 16 MiB).
struct SentCopy {
    struct Range {
        uint64_t from, to;   // [from, to)
    };
    platform::ScratchFile file;
    std::vector<Range> ranges;   // ascending, apart from one another
};

struct Verification {
    bool wanted = false;   // --verify
    VerifyOutcome outcome = VerifyOutcome::off;
    SentCopy sent;
};

}  // namespace orv7::state
