// Placeholder transport until the manager and its backends land: no manager
// table is ever found, so every run ends with "ASPI manager not found.".
#include <filesystem>

#include "scsi/aspi.h"
#include "scsi/commands.h"
#include "scsi/failure_report.h"
#include "scsi/manager.h"
#include "scsi/manager_table.h"

namespace orv7::scsi {

TableError::TableError(std::string file, int line, std::string problem)
    : std::runtime_error(file + ":" + std::to_string(line) + ": " + problem),
      file_(std::move(file)), line_(line), problem_(std::move(problem)) {}

// A scsimgr.conf in the working directory wins over the one in /etc. The error_code overload makes
// a candidate that cannot be examined count as absent instead of throwing.
std::optional<std::filesystem::path> find_manager_table() {
    for (const char* candidate : {"scsimgr.conf", "/etc/scsimgr.conf"}) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate, ec)) return std::filesystem::path(candidate);
    }
    return std::nullopt;
}

// Tells by 0 or -1 whether a table file exists; the file is not parsed and no Manager is built
// from it.
int16_t aspi_open() { return find_manager_table() ? 0 : -1; }
// The request block is left as it came: no status is written to it.
uint16_t aspi_exec6(RequestBlock&) { return 251; }
uint16_t aspi_exec10(RequestBlock&) { return 251; }

uint16_t test_unit_ready(uint16_t) { return 251; }
uint16_t request_sense(uint16_t) { return 251; }
uint16_t read6(uint16_t, uint32_t, uint32_t) { return 251; }
uint16_t read_capacity(uint16_t) { return 251; }
uint16_t read10(uint16_t, uint32_t, uint32_t, uint32_t) { return 251; }
uint16_t write10(uint16_t, uint32_t, uint32_t, uint32_t) { return 251; }
uint16_t write_buffer(uint16_t, uint16_t, uint16_t, uint32_t, uint32_t) { return 251; }
uint16_t read_memory(uint16_t, uint16_t, uint16_t, uint32_t, uint32_t) { return 251; }

void clear_image_head() {}
void failure_report(uint16_t) {}

}  // namespace orv7::scsi

namespace orv7::scsi {
// Keeps the table only: backends_ and logs_ stay empty.
Manager::Manager(ManagerTable table) : table_(std::move(table)) {}
Manager::~Manager() = default;
// Ends the request as having no device, whatever it asks for; the data area and the tally are left
// alone.
void Manager::execute(RequestBlock& srb, std::span<uint8_t>) { srb.set_result(status_no_device, 0, 0); }
}  // namespace orv7::scsi
