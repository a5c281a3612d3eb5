// Image writers: S-records with checksums and fix-ups, binary output, stamp.
#pragma once

#include <cstdint>

#include "platform/files.h"

namespace orv7::image {

struct RegionSums {
    uint32_t vector_sum = 0;
    uint32_t odc_sum = 0;
    uint32_t odd_sum = 0;
    uint32_t total_sum = 0;
    uint32_t image_sum = 0;
    uint32_t odc_fix = 0;
};

inline RegionSums sums;

// The outputs the upload and disk read jobs open and the writers fill.
inline platform::OutputFile srec_output;
inline platform::OutputFile binary_output_file;

void save_image();
void save_s28();
void save_bin();
void put_stamp();

}  // namespace orv7::image
