// Image writers: S-records with checksums and fix-ups, binary output, stamp.
#pragma once

#include <cstdint>

#include "image/transfer.h"
#include "platform/files.h"
#include "state/records.h"

namespace orv7::image {

// The files a reading job writes the image to; one the job does not write
// stays closed.  The job owns them: one not committed when the job ends,
// however it ends, is discarded as the object goes.
struct ImageOutputs {
    platform::OutputFile srec;
    platform::OutputFile binary;
};

// The block in the staging buffer: its S-records (when the job writes them)
// and its binary (when wanted), then on to the next block.
void save_image(Transfer& engine, ImageOutputs& outputs);
// The block's sums, checks and fix-ups, and its S-records to `srec` when the
// job writes them (a write to an `srec` not open ends the run as any failed
// write does).
void save_s28(Transfer& engine, platform::OutputFile& srec);
// The same for a block being sent, traced with /TD: the sending jobs write no
// S-record file, so the rows go to the screen only.
void trace_s28(Transfer& engine);
void save_bin(Transfer& engine, platform::OutputFile& binary);
// Writes what save_bin has gathered; a failure ends the run as save_bin does.
void flush_bin(platform::OutputFile& binary);
// The identification stamp (the run's date and time, code id, OEM code)
// into the staged block.
void put_stamp(state::Run& run);

}  // namespace orv7::image
