// Steps of the jobs that wait for their device and read blocks from it
// (upload, disk read) or wait before sending (vector load).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "image/writers.h"
#include "jobs/job.h"
#include "platform/files.h"

namespace orv7::jobs {

constexpr uint32_t readiness_passes = 50;

// A unit-ready test per pass; after a failure a pause and three more tests.
// The device has 50 passes (about five seconds) before the job gives up
// with msg_device_not_connected.  With no_device the first test ends the
// wait whatever it returned.
void wait_until_ready(Job& job, std::string_view tag);

// An output named by a switch word (or an empty word): the end with "don't
// save." and a reason line that says which word names `output` ("S-record"
// or "binary") for this job.
[[noreturn]] void end_on_output_word(const Job& job, const std::string& name, std::string_view output);

// Creates the binary output (a temporary file until the job completes) and,
// when wanted, writes the upload header at its start.
void open_binary_output(Job& job, platform::OutputFile& binary, std::string_view tag);
// The binary output, when there is one, replaces an earlier file of its name
// only now that the job has completed.
void commit_binary_output(const Job& job, image::ImageOutputs& outputs);
// Output `which` (0 S-record, 1 binary) stands in place: the record names its bytes.
void output_in_place(state::Run& run, std::size_t which);

// The end address of the block and its size in megabits at the top left.
void show_block_end(Job& job, uint32_t address);
// Two transfer values at the bottom right, in normal mode only.
void show_transfer(const Job& job, const char* first, uint32_t a, const char* second, uint32_t b);

// Reads the image from vector_address up to rom_size a step at a time and
// saves every block to `outputs`.  `read_step` reads the block at
// block_address into the image buffer and returns where in the buffer its
// bytes begin; with read_by_lba set, each block is read instead from its
// own LBA by READ(10) of `lba_block_length`, and a failure ends the run
// with msg_scsi_phase_error and `tag`.
void read_image(Job& job, const char* tag, uint32_t lba_block_length, image::ImageOutputs& outputs,
                const std::function<std::size_t()>& read_step);

}  // namespace orv7::jobs
