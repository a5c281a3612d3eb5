#include "driver/inspect_command.h"

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "console/messages.h"
#include "console/plain_lines.h"
#include "console/reasons.h"
#include "console/screen_control.h"
#include "driver/options.h"
#include "jobs/inspect.h"
#include "platform/process_end.h"
#include "platform/screen.h"
#include "state/job_table.h"
#include "state/records.h"
#include "state/settings.h"

namespace orv7::driver {

namespace {

using nlohmann::ordered_json;

// The jobs that take a file, in the order the report names them.
struct JudgedJob {
    state::JobType type;
    const char* switch_word;
};
constexpr JudgedJob judged_jobs[] = {
    {state::job_download, "/D"},
    {state::job_vector_load, "/V"},
    {state::job_disk_write, "/KW"},
};

// Job switches and /ID= say nothing of a file: each job is judged with its
// own switch, and no target is named.
bool ignored(std::string word) {
    for (char& c : word)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (word.size() < 2) return false;
    if (word[1] == 'D' || word[1] == 'U') return true;
    if (word.starts_with("/KW") || word.starts_with("/KR") || word.starts_with("/ID")) return true;
    return word[1] == 'V' && !word.starts_with("/VECT=");
}

// The settings a job judges with: its own switch first, then the line's
// switches in their order, settled as the driver settles them.
state::RunSettings settings_for(const JudgedJob& job, const std::vector<std::string>& switches) {
    state::RunSettings s;
    std::string word = job.switch_word;
    option(s, word);
    for (std::string w : switches)
        if (!ignored(w)) option(s, w);
    settle_settings(*state::job_row(job.type), s);
    return s;
}

std::string hex(uint32_t value, int digits) {
    return platform::format("0x%0*X", digits, unsigned(value));
}

// The message's text as the end line has it, without blanks around it.
std::string message_words(int code) {
    if (code < 0 || std::size_t(code) >= console::message_count) return {};
    std::string text = platform::cp932_to_utf8(console::message_table[std::size_t(code)]);
    const std::size_t first = text.find_first_not_of(" \n");
    const std::size_t last = text.find_last_not_of(" \n");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

struct Report {
    std::string name;
    jobs::FileFacts facts;
    jobs::JobVerdict verdicts[std::size(judged_jobs)];
    bool taken = false;
};

template <typename T>
ordered_json or_null(const std::optional<T>& v) {
    return v ? ordered_json(*v) : ordered_json(nullptr);
}

ordered_json header_json(const jobs::HeaderFields& h) {
    return {{"text", h.text},         {"date", h.date},
            {"oem_code", h.oem_code}, {"code_id", h.code_id},
            {"micro_length", h.micro_length}, {"model", h.model}};
}

ordered_json report_json(const Report& r) {
    ordered_json j;
    const jobs::FileFacts& f = r.facts;
    j["file"] = r.name;
    j["readable"] = f.readable;
    j["error"] = f.error.empty() ? ordered_json(nullptr) : ordered_json(f.error);
    j["kind"] = f.kind;
    j["srec_type"] = or_null(f.srec_type);
    j["bytes"] = f.readable ? ordered_json(f.bytes) : ordered_json(nullptr);
    j["sha256"] = f.readable ? ordered_json(f.sha256) : ordered_json(nullptr);
    j["header"] = f.header ? header_json(*f.header) : ordered_json(nullptr);
    j["first_address"] = or_null(f.first_address);
    j["last_address"] = or_null(f.last_address);
    j["sums"] = {{"download", or_null(r.verdicts[0].sent_sum)},
                 {"odc", or_null(f.odc_sum)},
                 {"image", or_null(f.image_sum)},
                 {"vector", or_null(r.verdicts[1].data_sum)}};
    ordered_json judged = ordered_json::object();
    for (std::size_t i = 0; i < std::size(judged_jobs); ++i) {
        const jobs::JobVerdict& v = r.verdicts[i];
        ordered_json one;
        one["takes"] = v.takes;
        one["code"] = v.takes ? ordered_json(nullptr) : ordered_json(v.code);
        one["tag"] = v.takes || v.tag.empty() ? ordered_json(nullptr) : ordered_json(v.tag);
        one["text"] = v.takes ? ordered_json(nullptr) : ordered_json(message_words(v.code));
        one["reason"] = v.takes || v.reason.empty() ? ordered_json(nullptr) : ordered_json(v.reason);
        judged[judged_jobs[i].switch_word] = one;
    }
    j["jobs"] = judged;
    return j;
}

std::string optional_hex(const std::optional<uint32_t>& v, int digits) { return v ? hex(*v, digits) : "-"; }

std::string report_lines(const Report& r) {
    const jobs::FileFacts& f = r.facts;
    const std::string name = console::shown_name(r.name);
    std::string text;
    if (!f.readable) {
        // The jobs' own lines below say the same in their words.
        text = f.error + "\n";
    } else {
        text = name + ": " + f.kind;
        if (f.srec_type) text += " (S" + std::to_string(*f.srec_type) + " records)";
        text += ", " + std::to_string(f.bytes) + " bytes, sha256 " + f.sha256 + "\n";
        if (f.header) {
            const jobs::HeaderFields& h = *f.header;
            text += "  header: " + console::shown_name(h.text) + " (date " + console::shown_name(h.date) +
                    ", OEM code " + console::shown_name(h.oem_code) + ", code id " + hex(h.code_id, 2) +
                    ", micro length " + hex(h.micro_length, 6) + ", model " + console::shown_name(h.model) + ")\n";
        }
        if (f.first_address && f.last_address)
            text += "  image: " + hex(*f.first_address, 8) + "-" + hex(*f.last_address, 8) + "\n";
        text += "  sums: download " + optional_hex(r.verdicts[0].sent_sum, 4) + ", odc " +
                optional_hex(f.odc_sum, 4) + ", image " + optional_hex(f.image_sum, 4) + ", vector " +
                optional_hex(r.verdicts[1].data_sum, 4) + "\n";
    }
    for (std::size_t i = 0; i < std::size(judged_jobs); ++i) {
        const jobs::JobVerdict& v = r.verdicts[i];
        text += std::string("  ") + judged_jobs[i].switch_word + ": ";
        if (v.takes) {
            text += "takes it\n";
            continue;
        }
        text += "no, " + std::to_string(v.code) + " " + console::shown_name(v.tag) + " " + message_words(v.code);
        if (!v.reason.empty()) text += ": " + v.reason;
        text += "\n";
    }
    return text;
}

}  // namespace

int run_inspect(std::vector<std::string> words, bool json) {
    // The jobs draw nothing while they are judged, and what they would say
    // is the verdict, not a line on standard error.
    platform::screen().set_mode(platform::OutputMode::json);
    std::vector<std::string> switches, files;
    for (const std::string& word : words) (is_switch(word) ? switches : files).push_back(word);
    if (files.empty()) {
        console::reason_line("--inspect names no file (orv7dl --inspect FILE...)");
        return platform::exit_failure;
    }
    // A switch that is refused is refused here, as in any run.
    {
        state::RunSettings probe;
        for (std::string w : switches) option(probe, w);
    }
    state::RunSettings settings[std::size(judged_jobs)];
    for (std::size_t i = 0; i < std::size(judged_jobs); ++i) settings[i] = settings_for(judged_jobs[i], switches);

    state::ImageBuffer buffer(state::image_buffer_size);
    std::vector<Report> reports;
    std::string not_taken;
    for (const std::string& file : files) {
        Report r;
        r.name = file;
        // The disk write's addresses and sizes judge a binary image.
        r.facts = jobs::file_facts(file, settings[2]);
        state::FileNames names = state::default_names();
        names.input_names[0] = file;
        for (std::size_t i = 0; i < std::size(judged_jobs); ++i) {
            r.verdicts[i] = jobs::judge_job(judged_jobs[i].type, settings[i], names, buffer);
            r.taken = r.taken || r.verdicts[i].takes;
        }
        if (!r.taken) not_taken += (not_taken.empty() ? "" : ", ") + console::shown_name(file);
        reports.push_back(std::move(r));
    }

    std::string out;
    if (json) {
        ordered_json all = ordered_json::array();
        for (const Report& r : reports) all.push_back(report_json(r));
        const ordered_json& shown = reports.size() == 1 ? all[0] : all;
        out = shown.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n";
    } else {
        for (const Report& r : reports) out += report_lines(r);
    }
    platform::write_standard_output(out);
    if (not_taken.empty()) return platform::exit_normal;
    console::reason_line("no job takes " + not_taken);
    return platform::exit_failure;
}

}  // namespace orv7::driver
