// Image writers: S-records with checksums and fix-ups, binary output, stamp.
#pragma once

#include <cstdint>

namespace orv7::image {

void save_image();
void save_s28();
void save_bin();
// Writes what save_bin has gathered; a failure ends the run as save_bin does.
void flush_bin();
void put_stamp();

}  // namespace orv7::image
