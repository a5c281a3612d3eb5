// Moving the image to the device: S-record data and binary blocks gather in
// the staging buffer, go out by WRITE BUFFER and are summed on the way; the
// closing WRITE BUFFER tells the device to keep them.
#pragma once

#include <cstdint>

#include "state/records.h"

namespace orv7::console {
class StatusPanel;
}
namespace orv7::scsi {
struct Aspi;
}

namespace orv7::image {

struct SrecRecord;

// The byte of fill pattern `pattern` (0-9); -1 for a number that selects none.
int fill_pattern_byte(uint16_t pattern);

// The transfer engine of one run: the transfer state, and the run's
// records, manager access and panel it moves the blocks with.
class Transfer {
public:
    Transfer(state::Run& run, scsi::Aspi& aspi, console::StatusPanel& panel) : run(run), aspi(aspi), panel(panel) {}
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // WRITE BUFFER of the image buffer's start through the device at
    // scsi_id in buffer_mode; with no device attached it counts as done.
    // Tried up to `attempts` times: a failure on the last ends the run with
    // msg_scsi_command_error and `tag`.
    void write_buffer_or_end(uint16_t buffer_id, uint32_t offset, uint32_t length, const char* tag,
                             int attempts = 1);

    // Stores the 16 data bytes of an S1/S2/S3 record of `type` into the
    // block and sends the block when it is full (or the image ends).
    // store_record takes a record examine_record has decoded already.
    void store_data(uint16_t type, const char* line);
    void store_record(const SrecRecord& record);
    uint32_t send_block(uint32_t offset);
    void trans_write();
    void memory_copy(uint32_t source, uint32_t destination, uint32_t count);
    void fill_image(uint32_t from, uint32_t to, uint16_t pattern);
    // After each block: the staging buffer's second block copied (and
    // compared) onto the first, then filled with the fill pattern.
    void recycle_staging();

    state::Run& run;
    scsi::Aspi& aspi;
    console::StatusPanel& panel;
    state::TransferState transfer;

private:
    void show_sums_trace(bool with_count, uint32_t count);
    void note_retry(uint32_t offset, int attempt, int attempts);
    void sum_block(uint32_t length);
    void copy_to_staging(uint32_t image_offset);
    void commit();

    // The fill byte the staging buffer's second block holds since the last
    // recycle_staging, -1 when not known: only the fill writes there while a
    // job moves its blocks (they are staged in the first), so it is not
    // filled again every block.
    int staging_tail_fill_ = -1;
};

}  // namespace orv7::image
