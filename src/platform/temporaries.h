// The registry of temporary files that still have a name, for the signal
// handler: what an ending signal must remove before the process goes.
// The states an entry goes through are described in temporaries.cpp.
#pragma once

#include <climits>
#include <cstddef>
#include <string_view>

namespace orv7::platform {

// Every temporary the program holds at once fits: a job's outputs, the
// emulated bus's state files of every device it serves.
constexpr std::size_t temporary_table_size = 64;
// Any one name in a folder, and its NUL.
constexpr std::size_t temporary_name_room = NAME_MAX + 1;

// Takes a free entry before the temporary is made, so that a temporary is
// never made that the handler could not remove.  The entry's index, or -1
// (errno EMFILE) when every entry is taken.
int reserve_temporary();
// The temporary `name` in the folder `dir_fd` now exists: the handler
// removes it from here on.  `name` is shorter than temporary_name_room.
void publish_temporary(int entry, int dir_fd, std::string_view name);
// The temporary is gone or has its final name (or was never made): the
// entry is free again.  -1 is ignored.
void release_temporary(int entry);

// For the signal handler: removes every temporary published and not yet
// released.  Async-signal-safe.
void remove_temporary_files_signal_safe();

}  // namespace orv7::platform
