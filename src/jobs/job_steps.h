// Steps the sending jobs (download, vector load, disk write) share.
#pragma once

#include <cstdint>
#include <string>

#include "platform/files.h"

namespace orv7::jobs {

// TEST UNIT READY twice and REQUEST SENSE once, results ignored; then the
// DUMP panel with the sense data.
void ready_device();

// "filename = [%12s](%03d)" in green at column 23, row 20.
void show_file_name(const std::string& name);
// "[%6s]" in red at column 53, row 20.
void show_format_label(const char* label);
// "(reading)" in cyan at column 62, row 20, and the nine blanks that erase it.
void show_reading();
void clear_reading();
// "sum=", "len=", "buf=" in yellow at column 2, rows 10-12.
void show_sum_lines();

// Reads up to `size` bytes (default step_size) into line_buffer: the count
// read, 0 at the end.  A read error ends the run with code 7 and `tag`.  The
// bytes of a short chunk beyond those read hold the fill pattern.
long read_chunk(platform::InputFile& input, const char* tag, uint32_t size = 0);
// Copies step_size bytes of line_buffer into staging_buffer and into the
// image buffer at `offset`.
void place_chunk(uint32_t offset);
// One line piece of at most 99 characters into `piece` (100 bytes): true
// while there is one.  A read error ends the run with code 7 and `tag`.
bool read_piece(platform::InputFile& input, char* piece, const char* tag);
// Closes; a failure ends the run with code 12 and the file name.
void close_input(platform::InputFile& input, const std::string& name);

}  // namespace orv7::jobs
