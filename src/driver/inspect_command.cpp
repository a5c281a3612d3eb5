#include "driver/inspect_command.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <cstdio>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "console/messages.h"
#include "console/plain_lines.h"
#include "console/reasons.h"
#include "console/screen_control.h"
#include "driver/header_json.h"
#include "driver/options.h"
#include "jobs/inspect.h"
#include "platform/process_end.h"
#include "platform/screen.h"
#include "platform/shown_name.h"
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

ordered_json report_json(const Report& r) {
    ordered_json j;
    const jobs::FileFacts& f = r.facts;
    j["file"] = platform::json_text(r.name);
    j["readable"] = f.readable;
    j["error"] = f.error.empty() ? ordered_json(nullptr) : ordered_json(platform::json_text(f.error));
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
        one["reason"] = v.takes || v.reason.empty() ? ordered_json(nullptr) : ordered_json(platform::json_text(v.reason));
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

// A job's verdict (and the file's sha256) worked out in a child process, so
// that the jobs of a file are judged side by side with its facts, each on a
// core of its own: a run's state (the reasons, the screen) is the
// process's, so each child has its own.  Where no child can be had, the
// work is done here.
struct Judging {
    pid_t pid = -1;
    int fd = -1;
};

void put_field(std::string& out, const std::string& field) {
    out += std::to_string(field.size()) + ":" + field;
}

std::string get_field(const std::string& in, std::size_t& at) {
    const std::size_t colon = in.find(':', at);
    if (colon == std::string::npos) throw std::runtime_error("verdict cut short");
    const std::size_t n = std::stoul(in.substr(at, colon - at));
    if (colon + 1 + n > in.size()) throw std::runtime_error("verdict cut short");
    at = colon + 1 + n;
    return in.substr(colon + 1, n);
}

std::string optional_number(const std::optional<uint32_t>& v) { return v ? std::to_string(*v) : "-"; }
std::optional<uint32_t> number_or_none(const std::string& s) {
    if (s == "-") return std::nullopt;
    return uint32_t(std::stoul(s));
}

std::string verdict_bytes(const jobs::JobVerdict& v) {
    std::string out;
    put_field(out, v.takes ? "1" : "0");
    put_field(out, std::to_string(v.code));
    put_field(out, v.tag);
    put_field(out, v.reason);
    put_field(out, optional_number(v.sent_sum));
    put_field(out, optional_number(v.data_sum));
    return out;
}

jobs::JobVerdict verdict_of(const std::string& in) {
    jobs::JobVerdict v;
    std::size_t at = 0;
    v.takes = get_field(in, at) == "1";
    v.code = std::stoi(get_field(in, at));
    v.tag = get_field(in, at);
    v.reason = get_field(in, at);
    v.sent_sum = number_or_none(get_field(in, at));
    v.data_sum = number_or_none(get_field(in, at));
    return v;
}

// Runs `work` in a child process whose answer comes back through a pipe.
template <typename Work>
Judging start_child(Work work) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return {};
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(ends[0]);
        ::close(ends[1]);
        return {};
    }
    if (pid == 0) {
        ::close(ends[0]);
        int status = 0;
        try {
            const std::string bytes = work();
            for (std::size_t done = 0; done < bytes.size();) {
                const ssize_t n = ::write(ends[1], bytes.data() + done, bytes.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    status = 1;
                    break;
                }
                done += std::size_t(n);
            }
        } catch (...) {
            status = 1;
        }
        // Nothing of the parent's (its buffers, its exit handlers) is the child's to finish.
        ::_exit(status);
    }
    ::close(ends[1]);
    return {pid, ends[0]};
}

// The child's answer; nullopt when there was no child or it could not say.
std::optional<std::string> finish_child(Judging& judging) {
    if (judging.pid < 0) return std::nullopt;
    std::string bytes;
    char block[4096];
    for (;;) {
        const ssize_t n = ::read(judging.fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(block, std::size_t(n));
    }
    ::close(judging.fd);
    int status = 0;
    while (::waitpid(judging.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return bytes;
    return std::nullopt;
}

Judging start_judging(state::JobType job, const state::RunSettings& settings, const state::FileNames& names,
                      state::ImageBuffer& buffer) {
    return start_child([&] { return verdict_bytes(jobs::judge_job(job, settings, names, buffer)); });
}

jobs::JobVerdict finish_judging(Judging& judging, state::JobType job, const state::RunSettings& settings,
                                const state::FileNames& names, state::ImageBuffer& buffer) {
    if (const std::optional<std::string> bytes = finish_child(judging)) {
        try {
            return verdict_of(*bytes);
        } catch (const std::exception&) {
        }
    }
    // A child that could not say: the verdict is judged here after all.
    return jobs::judge_job(job, settings, names, buffer);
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
        state::FileNames names = state::default_names();
        names.input_names[0] = file;
        // Each job reads the file on its own: a FIFO or a device would give
        // each a part of one stream, or keep them all waiting for a writer.
        std::error_code error;
        const std::filesystem::file_status status = std::filesystem::status(file, error);
        if (!error && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
            r.facts.error = console::shown_name(file) + ": not a regular file (--inspect reads a file once per job)";
            for (jobs::JobVerdict& v : r.verdicts) {
                v.code = console::msg_dont_open;
                v.tag = file;
                v.reason = r.facts.error;
            }
            not_taken += (not_taken.empty() ? "" : ", ") + console::shown_name(file);
            reports.push_back(std::move(r));
            continue;
        }
        Judging judging[std::size(judged_jobs)];
        for (std::size_t i = 0; i < std::size(judged_jobs); ++i)
            judging[i] = start_judging(judged_jobs[i].type, settings[i], names, buffer);
        Judging hashing = start_child([&] { return jobs::file_sha256(file); });
        // The disk write's addresses and sizes judge a binary image.
        r.facts = jobs::file_facts(file, settings[2], hashing.pid < 0);
        if (const std::optional<std::string> sha = finish_child(hashing)) r.facts.sha256 = *sha;
        else if (hashing.pid >= 0 && r.facts.readable) r.facts.sha256 = jobs::file_sha256(file);
        for (std::size_t i = 0; i < std::size(judged_jobs); ++i) {
            r.verdicts[i] = finish_judging(judging[i], judged_jobs[i].type, settings[i], names, buffer);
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
