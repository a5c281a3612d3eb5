// Manager access and request execution.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "hosts/request_block.h"

namespace orv7::scsi {

class Manager;

// The manager access of one run: the manager aspi_open found (none until
// then, or when it found none) and the data area every request moves its
// data through, the start of the image buffer.
struct Aspi {
    std::unique_ptr<Manager> manager;
    std::span<uint8_t> data;
    // Takes every request instead of a manager, when set: a job's own steps
    // judged against a device that is not there (--inspect).  It completes
    // the request block; nothing reaches a bus.
    std::function<void(hosts::RequestBlock&, std::span<uint8_t>)> sink;
    // Where the manager's backends say what they have to say (a refused
    // device, a wait on a portal): the run's reason lines, which the driver
    // owns.  Unset: nothing is said.
    std::function<void(const std::string&)> say;
    // Why aspi_open found no manager: the reason line, or (written_whole) the
    // table's "FILE:LINE: problem" line it wrote on standard error itself.
    std::string open_failure;
    bool open_failure_written_whole = false;
};

// Finds and reads the manager table and sets up `aspi`'s manager.  0 when
// found, -1 otherwise, with open_failure saying why (a malformed table also
// prints one line naming file and line).  `table_file` (--table) names the table instead of the places
// it is looked for; it is trusted on the same terms.
int16_t aspi_open(Aspi& aspi, const std::string& table_file = {});

// Executes a prepared request block and maps the outcome onto scsi_result:
// 0 good, 1-249 target status, else a hosts::RequestResult (the manager
// error, 250, prints the "ASPI Error" line).
uint16_t aspi_exec6(Aspi& aspi, hosts::RequestBlock& srb);
uint16_t aspi_exec10(Aspi& aspi, hosts::RequestBlock& srb);

}  // namespace orv7::scsi
