// The command log of a host adapter: one line per request, appended, so a
// test or an operator can see what went over the bus and how it ended.
// The line format is in scsimgr.conf(5), COMMAND LOG.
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
