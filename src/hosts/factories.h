// Construction of the host adapter backends named in the manager table.
#pragma once

#include <memory>

#include "hosts/backend.h"
#include "scsi/manager_table.h"

namespace orv7::hosts {

// Each throws scsi::TableError (with the offending line) for words it cannot use.
std::unique_ptr<Backend> make_emulated_backend(const scsi::AdapterSpec& adapter,
                                               const scsi::ManagerTable& table);
std::unique_ptr<Backend> make_sg_backend(const scsi::AdapterSpec& adapter,
                                         const scsi::ManagerTable& table);
std::unique_ptr<Backend> make_iscsi_backend(const scsi::AdapterSpec& adapter,
                                            const scsi::ManagerTable& table);

}  // namespace orv7::hosts
