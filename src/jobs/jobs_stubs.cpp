// Jobs not yet built end the run as an unsupported request would.
#include "console/messages.h"
#include "jobs/jobs.h"
#include "jobs/media_table.h"

namespace orv7::jobs {

const std::array<Medium, 4> media_table{};
const Medium* detect_medium() { return nullptr; }

void up_load() { console::exit_message(27, "[up_load]"); }
void disk_write() { console::exit_message(27, "[disk_write]"); }
void disk_read() { console::exit_message(27, "[disk_read]"); }
void vect_load() { console::exit_message(27, "[vect_load]"); }

}  // namespace orv7::jobs
