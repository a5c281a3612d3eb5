/*
 * Assigns the program-wide records their start values one by one, so a record added to the headers
 * needs its own line here or its value outlives the reset.
 */
#include "state/records.h"

#include "platform/screen.h"
#include "platform/terminal.h"
#include "state/settings.h"
#include "state/verify.h"

namespace orv7::state {

void reset_program() {
    settings = RunSettings{};
    names = FileNames{};
    // The new vector brings its own zeroed storage, so pointers into the old buffer dangle.
    image_buffer = ImageBuffer(image_buffer_size);
    start_time = 0;
    transfer = TransferState{};
    staging_buffer.fill(0);
    line_buffer.fill(0);
    sums = RegionSums{};
    download_header.fill(0);
    micro_length = 0x78000;
    header_sum = 0;
    revision_reported = false;
    progress_mark = 0;
    date_text.fill(0);
    time_text.fill(0);
    detected_medium = 0;
    plain_progress = PlainProgress{};
    plain_read_back = PlainProgress{};
    plain_revision_report.clear();
    verification = Verification{};
    platform::screen().reset();
    platform::reset_keys();
}

}  // namespace orv7::state
