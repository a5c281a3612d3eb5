// The option parser: one call per command-line word.
#pragma once

#include <string>

#include "platform/files.h"
#include "state/job_table.h"
#include "state/settings.h"

namespace orv7::driver {

// A switch word (is_switch) is upper-cased in place and applied to
// `settings`.  Other words have no effect.  May end the run
// with msg_abnormal_data_input, msg_option_abnormal, msg_asc_to_hex_abnormal
// or msg_scsi_id_abnormal.
void option(state::RunSettings& settings, std::string& word);

// What the job's choice settles in the settings before the job starts: only
// the upload may write S-records, the jobs that send a file write no binary
// output, and the disk write moves its image in steps of 4096 bytes, as the
// run panel shows.
void settle_settings(const state::JobRow& job, state::RunSettings& settings);

// Whether a command-line word is a switch, and so never a file name: it
// begins with "/" and is no absolute path (platform::is_switch_word).
inline bool is_switch(const std::string& word) { return platform::is_switch_word(word); }

}  // namespace orv7::driver
