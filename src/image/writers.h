// Image writers: S-records with checksums and fix-ups, binary output, stamp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "image/transfer.h"
#include "platform/files.h"
#include "state/records.h"

namespace orv7::image {

// What a file is to be written next, gathered: the buffer is made once at
// its largest and never cleared, `used` says how much of it holds bytes.
struct Gathered {
    std::vector<char> bytes;
    std::size_t used = 0;
};

// The files a reading job writes the image to; one the job does not write
// stays closed.  The job owns them: one not committed when the job ends,
// however it ends, is discarded as the object goes.
struct ImageOutputs {
    platform::OutputFile srec;
    platform::OutputFile binary;
    // What each goes to write next, gathered into writes of up to
    // OutputFile::batch_size bytes (four of them for the rows): a small step
    // would otherwise cost a system call per block.  The rows are formatted here, and the binary
    // bytes are the copy compared with the block.  flush_outputs writes
    // what waits.
    Gathered srec_rows;
    Gathered binary_bytes;
};

// The block in the staging buffer: its S-records (when the job writes them)
// and its binary (when wanted), then on to the next block.
void save_image(Transfer& engine, ImageOutputs& outputs);
// The block's sums, checks and fix-ups, and its S-records to `outputs.srec`
// when the job writes them (an `srec` not open ends the run as any failed
// write does).
void save_s28(Transfer& engine, ImageOutputs& outputs);
// The same for a block being sent, traced with /TD: the sending jobs write no
// S-record file, so the rows go to the screen only.
void trace_s28(Transfer& engine);
void save_bin(Transfer& engine, ImageOutputs& outputs);
// Write what save_s28 and save_bin have gathered, before the commit; a
// failure ends the run as theirs do.
void flush_srec(ImageOutputs& outputs);
void flush_bin(ImageOutputs& outputs);
void flush_outputs(ImageOutputs& outputs);
// The identification stamp (the run's date and time, code id, OEM code)
// into the staged block.
void put_stamp(state::Run& run);

}  // namespace orv7::image
