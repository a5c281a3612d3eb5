// Appending to a file (the logs and records), under the same rules as any
// other name the program writes (see final_name.h).
#pragma once

#include <string>

namespace orv7::platform {

// Opens a file for appending (a missing one is created, 0666 less the
// umask), regular files only, never blocking on a FIFO.  A symbolic link
// is followed under the protected-link rule when `follow_links` is set,
// else refused.  -1 (errno set, `reason` saying why) on failure.
int open_for_append(const std::string& name, bool follow_links, std::string& reason);

}  // namespace orv7::platform
