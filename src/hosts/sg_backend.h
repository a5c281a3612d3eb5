// The sg backend: real SCSI devices through the Linux SCSI generic driver,
// with libsgutils2's pass-through object.
//
// Table forms:
//   adapter N sg H:C                 Linux SCSI host H, channel C
//   adapter N sg                     (every target then names its device)
//   target N:T sg [PATH] [allow-disk]
// A target without PATH is the sg node sysfs shows at H:C:T:0.  Only targets
// named in the table are reached.  Before its first command a device must
// answer INQUIRY as something other than a disk (unless allow-disk) and have
// nothing mounted; otherwise it answers as "no device".
#pragma once

#include <memory>

#include "hosts/backend.h"
#include "hosts/sg_lookup.h"
#include "hosts/manager_table.h"

namespace orv7::hosts {

// As make_sg_backend, with the system's device tree where `system` says.
std::unique_ptr<Backend> make_sg_backend(const hosts::AdapterLine& adapter, const hosts::ManagerTable& table,
                                         const SgSystem& system);

}  // namespace orv7::hosts
