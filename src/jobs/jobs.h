// The jobs the driver dispatches to, one per JobType.
#pragma once

namespace orv7::jobs {

void down_load();
void up_load();
void disk_write();
void disk_read();
void vect_load();

}  // namespace orv7::jobs
