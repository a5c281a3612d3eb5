#include "scsi/aspi.h"

#include <cstdio>
#include <exception>
#include <string>

#include "platform/process_end.h"
#include "platform/screen.h"
#include "platform/shown_name.h"
#include "scsi/device_locks.h"
#include "scsi/manager.h"
#include "scsi/reservations.h"

namespace orv7::scsi {

int16_t aspi_open(Aspi& aspi, const std::string& table_file) {
    std::unique_ptr<Manager>& manager = aspi.manager;
    manager.reset();
    aspi.open_failure.clear();
    aspi.open_failure_written_whole = false;
    const auto path = table_file.empty() ? hosts::find_manager_table() : std::filesystem::path(table_file);
    if (!path) {
        aspi.open_failure = "no manager table: neither ./scsimgr.conf nor /etc/scsimgr.conf exists "
                            "(see man scsimgr.conf)";
        return -1;
    }
    try {
        manager = std::make_unique<Manager>(hosts::read_manager_table(*path), aspi.say);
        return 0;
    } catch (const std::exception& e) {
        // One line that says where the table is wrong; the caller then ends
        // the run as without a manager.  The screen goes out first so the
        // line is not lost among buffered output.
        manager.reset();
        platform::screen().flush();
        const hosts::TableError* table_error = dynamic_cast<const hosts::TableError*>(&e);
        // The table's own words and name may hold bytes that would drive
        // the terminal.
        const std::string line =
            platform::shown_name(table_error ? std::string(table_error->what()) : path->string() + ": " + e.what());
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
        aspi.open_failure = line;
        aspi.open_failure_written_whole = true;
        return -1;
    }
}

namespace {

uint16_t execute(Aspi& aspi, hosts::RequestBlock& srb) {
    if (aspi.sink) {
        aspi.sink(srb, aspi.data);
    } else {
        // A request is never issued without a manager.
        if (!aspi.manager) platform::exit_message(platform::msg_manager_not_found, "[aspi_exec]");
        claim_or_end(*aspi.manager, srb);
        aspi.manager->execute(srb, aspi.data);
        // The device may have named a host-wide lock another run holds.
        claim_or_end(*aspi.manager, srb);
        end_on_conflict(*aspi.manager, srb);
    }

    switch (srb.adapter_status()) {
    case hosts::adapter_ok: break;
    case hosts::adapter_selection_timeout: return hosts::result_selection_timeout;
    case hosts::adapter_data_overrun: return hosts::result_overrun;
    case hosts::adapter_bus_free:
    case hosts::adapter_phase_error: return hosts::result_bus_lost;
    default: return hosts::result_adapter_failure;
    }
    switch (srb.request_status()) {
    case hosts::status_done: return hosts::result_good;
    case hosts::status_error: return srb.target_status();
    case hosts::status_no_device: return hosts::result_no_device;
    default:
        platform::screen().textf("ASPI Error : Command error status = %02x.\n", unsigned(srb.request_status()));
        return hosts::result_manager_error;
    }
}

}  // namespace

uint16_t aspi_exec6(Aspi& aspi, hosts::RequestBlock& srb) { return execute(aspi, srb); }
uint16_t aspi_exec10(Aspi& aspi, hosts::RequestBlock& srb) { return execute(aspi, srb); }

}  // namespace orv7::scsi
