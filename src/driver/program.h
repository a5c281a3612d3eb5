// Program-wide pieces that every subsystem shares: the image buffer and the
// reset that gives tests a fresh program.
#pragma once

#include <cstdint>
#include <ctime>
#include <vector>

namespace orv7::driver {

constexpr std::size_t image_buffer_size = 65536 * 4;

// The image being moved and, at its start, the data area of every SCSI
// request.  Allocated (zero-filled) by main, or by reset_program.
inline std::vector<uint8_t> image_buffer;

inline std::time_t start_time = 0;

// Puts every program-wide record back to its start value and allocates a
// zero-filled image buffer.
void reset_program();

// The run from start-up to its end; returns the exit status.  main() is a
// thin wrapper around this.
int run_program(int argc, char** argv);

}  // namespace orv7::driver
