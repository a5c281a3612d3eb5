// --verify: the writing jobs read back what they wrote and compare it with
// what they sent (the run's verification.sent).  A difference ends the run
// with msg_abnormal_data_picked_up and the job's tag, after one standard
// error line naming the first differing byte and how many differ; a
// read-back command that fails ends it with msg_scsi_command_error.
// Without --verify these do nothing and send nothing.
#pragma once

#include <cstdint>

#include "jobs/job.h"
#include "jobs/media_table.h"
#include "state/verify.h"

namespace orv7::jobs {

// The vector area cannot be read back: the memory read (0xF1) reads the
// device memory only.  A run that would save firmware there under --verify
// ends before any firmware is sent, with msg_option_abnormal and `tag`.
void refuse_to_verify_vector_area(const state::Verification& verification, const char* tag);

// After a download's commit: the device memory read back a step at a time
// over every byte sent by WRITE BUFFER past the header (buffer offset 64 is
// memory address 0).  The first difference is named by its image address,
// as the upload numbers its S-records: memory address + vector_address.
void verify_memory(Job& job, const char* tag);

// After a disk write: each of the four areas read back with READ(10), in
// pieces of `piece_size` bytes, over the image written (its pieces kept at
// their image offsets).  The first difference is named by its area and its
// byte offset in the image.
void verify_areas(Job& job, const Medium& medium, uint32_t piece_size, const char* tag);

}  // namespace orv7::jobs
