// The jobs the driver dispatches to: one entry point per row of
// state::job_rows, in its order.
#pragma once

#include <cstddef>
#include <iterator>

#include "jobs/job.h"
#include "state/job_table.h"

namespace orv7::jobs {

void down_load(Job& job);
void up_load(Job& job);
void disk_write(Job& job);
void disk_read(Job& job);
void vect_load(Job& job);

using EntryPoint = void (*)(Job& job);

struct JobEntry {
    state::JobType type;
    EntryPoint run;
};

inline constexpr JobEntry job_entries[] = {
    {state::job_download, down_load},   {state::job_upload, up_load},
    {state::job_disk_write, disk_write}, {state::job_disk_read, disk_read},
    {state::job_vector_load, vect_load},
};

// A job added to the table without its entry point (or out of order) does
// not build.
consteval bool entries_follow_rows() {
    if (std::size(job_entries) != std::size(state::job_rows)) return false;
    for (std::size_t i = 0; i < std::size(job_entries); ++i)
        if (job_entries[i].type != state::job_rows[i].type) return false;
    return true;
}
static_assert(entries_follow_rows(), "one entry point per row of state::job_rows, in its order");

// The entry point of a row of state::job_rows.
inline EntryPoint entry_point(const state::JobRow& row) {
    return job_entries[std::size_t(&row - state::job_rows)].run;
}

}  // namespace orv7::jobs
