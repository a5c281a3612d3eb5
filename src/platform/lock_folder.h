// Where the host-wide lock files live (the devices' locks by identity, the
// iSCSI path locks, orv7emu's): the package's own folder /run/lock/orv7dl
// when it is there as the package makes it, else /run/lock itself.  In its
// own folder no user outside the group orv7 can plant at a lock's name.
#pragma once

#include <filesystem>

namespace orv7::platform {

// The shared folder every user's runs know, and the package's folder in it.
inline const std::filesystem::path run_lock = "/run/lock";
inline const std::filesystem::path own_lock_folder = "/run/lock/orv7dl";

// `own` when it is a folder (not a link) owned by root that no one outside
// its group may write, else `shared`.  The folder then opened is judged
// again on its descriptor (open_shared_lock_folder).
std::filesystem::path choose_lock_folder(const std::filesystem::path& shared, const std::filesystem::path& own);

// The folder of this host's lock files: choose_lock_folder(run_lock, own_lock_folder).
std::filesystem::path run_lock_folder();

}  // namespace orv7::platform
