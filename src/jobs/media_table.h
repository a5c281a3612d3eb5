// The supported MO media and their firmware areas.
#pragma once

#include "jobs/job.h"
#include "state/records.h"

#include <array>
#include <cstdint>

namespace orv7::jobs {

struct Medium {
    uint16_t detection;                   // what tells the medium apart (detect_medium)
    const char* label;                    // shown once the medium is known
    uint32_t block_length;
    std::array<uint32_t, 4> area_start;   // first LBA of firmware areas 1-4
};

extern const std::array<Medium, 4> media_table;

// The bytes from one firmware area to the next (512,000 on every supported
// medium): a longer image would overwrite the next area.
uint64_t area_room(const Medium& medium);

// Sets the run's detected_medium (1-4, or 0) from the READ CAPACITY data at
// the start of its image buffer and returns the entry, or nullptr.
const Medium* detect_medium(state::Run& run);

// READ CAPACITY of the device at scsi_id, then the medium it shows, whose
// label goes up in red where the cursor stands.  A medium not in the table
// ends the run with msg_media_not_supported and `tag`.
const Medium& find_medium(Job& job, const char* tag);

}  // namespace orv7::jobs
