// The file --record appends the run record to: a line controller's own
// account of every run on the station, so it must be the file the operator
// named and nobody else's.  Opened when the run starts, before any command,
// so that a file that cannot take the record refuses the run instead of
// losing its record at the end; written once at the end, from the main flow
// or from an ending signal's handler.
#pragma once

#include <cstddef>
#include <string>

namespace orv7::platform {

// Opens `name` for appending: reached by the walk under the protected-link
// rule, a regular file with one link, owned by the user the program runs as
// or by root, opened O_APPEND|O_NOFOLLOW.  A missing file is made 0644 and
// its folder flushed.  The descriptor, or -1 with `reason` saying why.
int open_record_file(const std::string& name, std::string& reason);

// Appends `size` bytes with one write(), then fsync: 0, or the errno of
// what failed (a short write counts as ENOSPC, and what it left is cut off
// again where it is plainly the only thing added).  Async-signal-safe.
int append_record_signal_safe(int fd, const char* bytes, std::size_t size);

}  // namespace orv7::platform
