// Steps the sending jobs (download, vector load, disk write) share.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "jobs/job.h"
#include "platform/files.h"
#include "state/records.h"
#include "state/settings.h"

namespace orv7::jobs {

// Wakes the device up before a job: two unit-ready tests and a sense
// request, whatever they return, and the sense data on the DUMP panel.
void ready_device(Job& job);

// The status line (row 20) while a file is read: its name (right-aligned in
// twelve places), its format and a "(reading)" mark that clear_reading
// erases again.
void show_file_name(const std::string& name);
void show_format_label(const char* label);
void show_reading();
void clear_reading();
// The sums of the block just staged, on the trace panel.
void show_sum_lines(const Job& job);

// Opens; a failure ends the run with msg_dont_open and the file name.
void open_input(platform::InputFile& input, const std::string& name);
// Reads up to `size` bytes (default step_size) into line_buffer: the count
// read, 0 at the end.  A read error ends the run with msg_read_error and
// `tag`.  The bytes of a short chunk beyond those read hold the fill pattern.
long read_chunk(Job& job, platform::InputFile& input, const char* tag, uint32_t size = 0);
// Copies step_size bytes of line_buffer into the image buffer at `offset`
// (send_block stages them from there).
void place_chunk(Job& job, uint32_t offset);
// One line piece of at most 99 characters into `piece` (100 bytes): true
// while there is one.  A read error ends the run with msg_read_error and
// `tag`.  `length`, when given, receives the count of bytes read.
bool read_piece(const Job& job, platform::InputFile& input, char* piece, const char* tag,
                std::size_t* length = nullptr);
// Closes; a failure ends the run with msg_dont_close and the file name.
void close_input(platform::InputFile& input, const std::string& name);

// Copies the header at the start of the image buffer to the staging buffer
// and adds its words to the sums, as a block sent would.
void stage_header(Job& job);

// Feeds the rest of an S-record input to the device: the S1-S3 records whose
// address lies in [from, to) go to store_data, until the device has saved
// the image (its closing command); the input after that is not read.
// `each_piece`, when given, sees every line piece before it is examined,
// and `before_store` is called before each record is stored.
constexpr uint64_t no_address_limit = uint64_t(1) << 32;
void feed_srecords(Job& job, platform::InputFile& input, const char* tag, uint64_t from, uint64_t to,
                   const std::function<void(const char*)>& each_piece = {},
                   const std::function<void()>& before_store = {});

// Feeds the rest of a binary input to the device a step at a time.  A chunk
// is sent when its position in the input + `bias` (in 32 bits, as the
// device's offsets wrap) lies below `limit`; those before are read and
// skipped.  Reading stops after the last chunk that can be sent, or once
// the device has saved the image: nothing beyond the image is sent, and the
// device never saves twice.
void feed_chunks(Job& job, platform::InputFile& input, const char* tag, uint32_t bias, uint32_t limit);

// The size a /S switch set is beyond what the job can reach: says so, then
// ends the run with msg_address_abnormal and `tag`.
[[noreturn]] void end_on_size(const state::RunSettings& settings, uint32_t largest, const char* tag);

// The input ended before the image did, so the device never got its
// closing command and saved nothing: says so, then ends the run with
// msg_source_file_abnormal and `tag`.
[[noreturn]] void end_without_commit(const state::Run& run, const char* tag);

}  // namespace orv7::jobs
