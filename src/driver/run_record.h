// The run record of --output=json: one JSON object on standard output at the
// end of a run, for a line controller to file.  Every key is present in
// every record; those that do not apply are null.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/session.h"

#include "platform/process_end.h"

namespace orv7::driver {

// How the run ended, as the record tells it.
struct RunEnd {
    int status = 0;                // the run's exit status
    int job_status = -1;           // the job's own end, when a late failure made the run fail; -1: status
    int message = -1;              // the end line's code; -1 when none was given (Esc, usage, signal)
    std::string tag;               // the end line's tag or name
    std::vector<uint8_t> sense;    // the failed request's sense data (a device failure), else empty
    std::string stop;              // without a message: what stopped the run (Esc, a signal), else empty
    std::string reason;            // the standard error line that says why, without its line feed; empty: null
};

// A signal's words in the record and in plain output: "ended by signal 15 (SIGTERM)".
std::string signal_words(int signal_number);

// The record's text (one line, with its line feed).  Made with
// nlohmann-json; bytes of names that are not UTF-8 become U+FFFD.
std::string run_record(const Session& session, const RunEnd& end);

// json mode: prepares the records a signal writes (platform::set_signal_records)
// and has the key poller refresh them while the run goes on.
void prepare_signal_records(const Session& session);

}  // namespace orv7::driver
