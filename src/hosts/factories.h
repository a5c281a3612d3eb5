// Construction of the real-device backends named in the manager table.
#pragma once

#include <filesystem>
#include <memory>

#include "hosts/backend.h"
#include "hosts/manager_table.h"

namespace orv7::hosts {

// Each throws TableError (with the offending line) for words it cannot use.
std::unique_ptr<Backend> make_sg_backend(const AdapterLine& adapter, const ManagerTable& table);
std::unique_ptr<Backend> make_iscsi_backend(const AdapterLine& adapter, const ManagerTable& table);

// make_iscsi_backend keeps the locks of its targets in the host's lock
// folder (platform::run_lock_folder); this one in another folder (tests).
std::unique_ptr<Backend> make_iscsi_backend(const AdapterLine& adapter, const ManagerTable& table,
                                            const std::filesystem::path& lock_folder);

}  // namespace orv7::hosts
