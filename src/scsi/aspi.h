// Manager access and request execution.
#pragma once

#include <cstdint>
#include <string>

#include "hosts/request_block.h"

namespace orv7::scsi {

// Finds and reads the manager table and sets up the manager.  0 when found,
// -1 otherwise (a malformed table also prints one line naming file and line).
// `table_file` (--table) names the table instead of the places it is looked
// for; it is trusted on the same terms.
int16_t aspi_open(const std::string& table_file = {});

// Executes a prepared request block and maps the outcome onto scsi_result:
// 0 good, 1-249 target status, 250 manager error (prints the "ASPI Error"
// line), 251 no device, 252 other host adapter status, 253 overrun,
// 254 bus free / phase error, 255 selection timeout.
uint16_t aspi_exec6(hosts::RequestBlock& srb);
uint16_t aspi_exec10(hosts::RequestBlock& srb);

}  // namespace orv7::scsi
