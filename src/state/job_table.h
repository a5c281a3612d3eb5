// The jobs, one row each: what the driver's dispatch, the screen's banners,
// plain output's start line and the run record know of a job.  Its entry
// point stands in jobs/jobs.h, one per row in the same order: the jobs
// live above every layer that reads these names, so the names live here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "state/settings.h"

namespace orv7::state {

// The file words a job takes (the first and second words that are not
// switches).
enum class JobFiles : uint8_t {
    input,                    // the first word: the file read
    srec_and_binary_output,   // the S-record output (unless /RS), then the binary one (/FB)
    binary_output,            // the binary output (/FB) alone
};

struct JobRow {
    JobType type;
    std::string_view switch_word;   // the switch that chooses it
    std::string_view json_name;     // the run record's "job"; with blanks for '-', plain output's
    std::string_view title;         // the banner's first row
    std::string_view notice;        // the banner's second row
    JobFiles files;
    bool needs_revision;            // the output's header carries the /N revision
};

inline constexpr JobRow job_rows[] = {
    {job_download, "/D", "download", "[ Down load  program for DOS/V Ver 1.06 ]   \n",
     "[ (C) ORV7 Service Tools     1996.02.19 ]   \n", JobFiles::input, false},
    {job_upload, "/U", "upload", "[ Up   load  program for DOS/V Ver 1.01 ]   \n",
     "[ (C) ORV7 Service Tools     1996.03.11 ]   \n", JobFiles::srec_and_binary_output, true},
    {job_disk_write, "/KW", "disk-write", "[ Disk Write program for DOS/V Ver 1.00 ]   \n",
     "[ (C) ORV7 Service Tools     1996.04.01 ]   \n", JobFiles::input, false},
    {job_disk_read, "/KR", "disk-read", "[ Disk Read  program for DOS/V Ver 1.00 ]   \n",
     "[ (C) ORV7 Service Tools     1996.04.01 ]   \n", JobFiles::binary_output, true},
    {job_vector_load, "/V", "vector-load", "[ Vect load  program for DOS/V Ver 1.01 ]   \n",
     "[ (C) ORV7 Service Tools     1996.05.20 ]   \n", JobFiles::input, false},
};

// The row of a job number; nullptr for none (the usage screen).
constexpr const JobRow* job_row(uint16_t type) {
    for (const JobRow& row : job_rows)
        if (row.type == type) return &row;
    return nullptr;
}

// The job as plain output names it: "disk write".
inline std::string job_words(const JobRow& row) {
    std::string words(row.json_name);
    for (char& c : words)
        if (c == '-') c = ' ';
    return words;
}

}  // namespace orv7::state
