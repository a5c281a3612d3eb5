// The command log of a host adapter: one line per request, appended.
//
//   A:T CDB DIRECTION LENGTH OUTCOME
//   0:4 3B052000000000010000 out 256 good
//
// CDB in upper-case hexadecimal; DIRECTION in, out or none; LENGTH the
// request's data allocation length in decimal; OUTCOME one of good,
// check=KEY/ASC/ASCQ (from the sense area), status=SS (another target
// status), adapter=HH (host adapter status), request=RR (request status).
#pragma once

#include <filesystem>
#include <string>

#include "hosts/request_block.h"

namespace orv7::hosts {

// One line (without its line feed) for a completed request.
std::string command_log_line(const RequestBlock& srb);

class CommandLog {
public:
    // Opens (creates) the log for appending; throws std::system_error.
    explicit CommandLog(const std::filesystem::path& path);
    CommandLog(const CommandLog&) = delete;
    CommandLog& operator=(const CommandLog&) = delete;
    ~CommandLog();

    // Appends one line.  A log that cannot be written does not stop the run.
    void append(const RequestBlock& srb);

private:
    int fd_ = -1;
};

}  // namespace orv7::hosts
