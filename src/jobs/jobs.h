// The five jobs.
#pragma once

namespace orv7::jobs {

void down_load();
void up_load();
void disk_write();
void disk_read();
void vect_load();

}  // namespace orv7::jobs
