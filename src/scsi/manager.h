// The manager object: host adapters built from the table, one request at a time.
#pragma once

#include <map>
#include <memory>
#include <span>

#include "hosts/backend.h"
#include "hosts/command_log.h"
#include "hosts/manager_table.h"
#include "hosts/request_block.h"

namespace orv7::scsi {



class Manager {
public:
    // Builds every adapter's backend and opens the command logs; throws
    // hosts::TableError for a target or adapter the backend refuses.
    explicit Manager(hosts::ManagerTable table);
    ~Manager();

    // Completes one request block.  An adapter number that is not in the
    // table gives request status 0x81; a data length beyond `data` gives 0x80.
    // Every request to an adapter with a log is logged.
    void execute(hosts::RequestBlock& srb, std::span<uint8_t> data);

    const hosts::ManagerTable& table() const { return table_; }

private:
    hosts::ManagerTable table_;
    std::map<int, std::unique_ptr<hosts::Backend>> backends_;
    std::map<int, std::unique_ptr<hosts::CommandLog>> logs_;   // per adapter, from "log" lines
};

// The manager of this run; empty until aspi_open has found one.
inline std::unique_ptr<Manager> manager;

}  // namespace orv7::scsi
