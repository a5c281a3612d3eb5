// The command log of a host adapter: one line per request, appended, so a
// test or an operator can see what went over the bus and how it ended.
// The line format is in scsimgr.conf(5), COMMAND LOG.
#pragma once

#include <string>

#include "hosts/request_block.h"
#include "platform/fd.h"

namespace orv7::hosts {

// One line (without its line feed) for a completed request.
std::string command_log_line(const RequestBlock& srb);

class CommandLog {
public:
    // Opens (creates) the log `name` of the open folder `dir_fd` for
    // appending, never through a link, a regular file only; `shown` names it
    // in reasons.  Throws std::runtime_error.
    CommandLog(int dir_fd, const std::string& name, std::string shown);
    CommandLog(const CommandLog&) = delete;
    CommandLog& operator=(const CommandLog&) = delete;

    // Appends one line, in one write (the first after a line feed when the
    // log ends mid-line), so that lines of runs sharing the log
    // never interleave.  A log that cannot be written does not stop the
    // job: a failed or short write ends the logging for the rest of the run
    // and is noted as a late failure (the run then ends with status 1).
    void append(const RequestBlock& srb);
    bool stopped() const { return !fd_.valid(); }

private:
    // Whether the log's last byte is other than a line feed (false where it
    // cannot be read).
    bool ends_mid_line() const;

    bool looked_at_end_ = false;
    // Closed without a look at the result: every line went out in one write
    // that was checked, and a log that failed is already noted.
    platform::Fd fd_;
    std::string shown_;
};

}  // namespace orv7::hosts
