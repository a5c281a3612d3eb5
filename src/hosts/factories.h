// Construction of the real-device backends named in the manager table.
#pragma once

#include <memory>

#include "hosts/backend.h"
#include "hosts/manager_table.h"

namespace orv7::hosts {

// Each throws TableError (with the offending line) for words it cannot use.
std::unique_ptr<Backend> make_sg_backend(const AdapterLine& adapter, const ManagerTable& table);
std::unique_ptr<Backend> make_iscsi_backend(const AdapterLine& adapter, const ManagerTable& table);

}  // namespace orv7::hosts
