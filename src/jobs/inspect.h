// What a file is, without a device: its kind, header, sums, and whether the
// download, the vector load and the disk write take it.  Each job's verdict
// comes from the job's own steps, run against a sink that sends nothing, so
// a file is judged here exactly as the job would judge it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "state/job_table.h"
#include "state/records.h"
#include "state/settings.h"

namespace orv7::jobs {

// How one job would end with a file.
struct JobVerdict {
    bool takes = false;
    int code = -1;            // the end line's message code when it does not
    std::string tag;          // its tag or file name
    std::string reason;       // the reason line, without "orv7dl: " ("" when none)
    // The download's sum at its end test (header and image), when reached.
    std::optional<uint32_t> sent_sum;
    // The vector load's: the word sum of the vector area it sent behind its
    // header.
    std::optional<uint32_t> data_sum;
};

// Runs the job `job` on `names.input_names[0]` with `settings` (already
// settled for that job) against the sink.  Nothing is drawn or said: the
// screen must be in a mode that writes nothing, and the reasons are taken,
// not written.
JobVerdict judge_job(state::JobType job, const state::RunSettings& settings, const state::FileNames& names,
                     state::ImageBuffer& buffer);

// The header's fields in words: the run record's `image` and --inspect's
// `header`.
struct HeaderFields {
    std::string text;         // up to the first zero byte
    std::string date;
    std::string oem_code;
    unsigned code_id = 0;
    uint32_t micro_length = 0;
    std::string model;
};
HeaderFields header_fields(const std::array<uint8_t, 64>& header);

// What the file holds, read once.
struct FileFacts {
    bool readable = false;
    std::string error;                     // why not, in words
    uint64_t bytes = 0;
    std::string sha256;                    // lower-case hex
    std::string kind = "unknown";          // download, download-srec, image, vector, unknown
    std::optional<int> srec_type;          // 1, 2, 3: the first data record's
    std::optional<HeaderFields> header;    // a file that begins with a header ("D")
    std::optional<uint32_t> first_address, last_address;
    std::optional<uint32_t> odc_sum, image_sum;   // as the disk write judges a binary image
};
// `settings` are those the disk write judges with (addresses, sizes, /RC).
// Without `hash` the sha256 is left empty (file_sha256 gives it).
FileFacts file_facts(const std::string& name, const state::RunSettings& settings, bool hash = true);
// The sha256 of the file's bytes in lower-case hex, "" when it cannot be read.
std::string file_sha256(const std::string& name);

}  // namespace orv7::jobs
