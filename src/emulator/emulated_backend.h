// The emulated bus as a host adapter backend of the manager.
#pragma once

#include <memory>

#include "hosts/backend.h"
#include "hosts/manager_table.h"

namespace orv7::emulator {

// Builds the bus of one "adapter N emulated DIR" line, as the table parser
// accepted it, with its targets, fault and delay rules; throws
// hosts::TableError for words it cannot use.
std::unique_ptr<hosts::Backend> make_emulated_backend(const hosts::AdapterLine& adapter,
                                                      const hosts::ManagerTable& table);

}  // namespace orv7::emulator
