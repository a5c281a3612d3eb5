// The sg backend: real SCSI devices through the Linux SCSI generic driver,
// with libsgutils2's pass-through object.  Its table words are in
// scsimgr.conf(5).  Only targets named in the table are reached, and a
// device is used only after INQUIRY shows it is no disk (unless the table
// allows one) and nothing on it is mounted: a firmware download sent to
// the wrong device destroys it.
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
