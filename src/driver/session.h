// One run of the program, from its first word to its exit status: what the
// driver makes and hands down to the job, and what the run's end (the
// failure report, the run record) reads afterwards.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/fd.h"
#include "scsi/aspi.h"
#include "scsi/manager.h"
#include "state/records.h"
#include "state/settings.h"

namespace orv7::driver {

struct Session {
    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // --output=json: the run record goes out at the very end.
    bool json_record = false;
    // --record=FILE: the record is appended there too; open from the run's
    // start (-1 until then, and without the option).
    std::string record_name;
    platform::Fd record_file;
    // Whether a signal must find a record prepared.
    bool keeps_record() const { return json_record || record_file.valid(); }
    // The station and the user the record names, learnt at the start.
    std::optional<std::string> host;
    std::optional<std::string> user;
    // When the run started (the record's `started` and `seconds`).
    std::chrono::system_clock::time_point started_at = std::chrono::system_clock::now();
    std::chrono::steady_clock::time_point started_steady = std::chrono::steady_clock::now();

    // The image buffer, and the manager access whose requests move their
    // data through it.
    state::ImageBuffer image_buffer;
    scsi::Aspi aspi;
    // The option parser fills the settings; the driver settles what the
    // job's choice decides and names the files, and from then on hands
    // both down only as const.
    state::RunSettings settings;
    state::FileNames names;
    // The job's records, from its dispatch on.
    std::unique_ptr<state::Run> run;
};

}  // namespace orv7::driver
