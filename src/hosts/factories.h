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

// Where the iscsi backend keeps the locks of its targets: the folder every
// user's runs share (owned by root, sticky or writable by root alone).
inline const std::filesystem::path iscsi_lock_folder = "/run/lock";
// As make_iscsi_backend, with the locks in another folder (tests).
std::unique_ptr<Backend> make_iscsi_backend(const AdapterLine& adapter, const ManagerTable& table,
                                            const std::filesystem::path& lock_folder);

}  // namespace orv7::hosts
