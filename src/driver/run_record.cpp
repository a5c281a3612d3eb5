#include "driver/run_record.h"


#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "console/messages.h"
#include "platform/screen.h"
#include "platform/shown_name.h"
#include "platform/terminal.h"
#include "hosts/sg_library.h"
#include "scsi/failure_words.h"
#include "driver/header_json.h"
#include "driver/identity_json.h"
#include "jobs/inspect.h"
#include "platform/files.h"
#include "scsi/manager.h"
#include "state/job_table.h"
#include "state/records.h"
#include "state/verify.h"
#include "state/settings.h"

namespace orv7::driver {

namespace {

using nlohmann::ordered_json;

// The jobs use host adapter 0 of the manager table.
constexpr int jobs_adapter = 0;

std::string iso_utc(std::chrono::system_clock::time_point t) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// The message's text as the end line shows it, in UTF-8, without the
// blanks and line feed around it.
std::string message_text(int code) {
    // `code` indexes the table unchecked; run_record() tests it against message_count before
    // calling.
    std::string text = platform::cp932_to_utf8(console::message_table[std::size_t(code)]);
    const std::size_t first = text.find_first_not_of(" \n");
    const std::size_t last = text.find_last_not_of(" \n");
    // A text of blanks alone leaves `first` at npos, where substr() would throw, so it becomes an
    // empty string.
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

std::string hex(const std::vector<uint8_t>& bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t b : bytes) {
        // High half first: 0x3A gives 3, then 10, and so the text "3A".
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// The names the job reads, and those it wrote (an output counts only once
// the job completed and put it in place).
ordered_json inputs(const Session& session, const state::JobRow* job) {
    ordered_json names = ordered_json::array();
    const auto& n = session.names;
    if (job && job->files == state::JobFiles::input && !n.input_names[0].empty())
        names.push_back(platform::json_text(n.input_names[0]));
    return names;
}

ordered_json outputs(const Session& session, const state::JobRow* job, int status) {
    ordered_json names = ordered_json::array();
    if (!job || job->files == state::JobFiles::input || status != platform::exit_normal) return names;
    const state::RunSettings& s = session.settings;
    const auto& n = session.names;
    if (job->files == state::JobFiles::srec_and_binary_output && s.no_srec_output == 0)
        names.push_back(platform::json_text(n.output_names[0]));
    if (s.binary_output == 1) names.push_back(platform::json_text(n.output_names[1]));
    return names;
}

// The jobs that write outputs (the upload and the disk read) form the
// region sums as they write; the other jobs form none.  Sums of a run that
// did not complete are no sums.
ordered_json sums(const Session& session, const state::JobRow* job, int status) {
    if (!job || job->files == state::JobFiles::input || status != platform::exit_normal || !session.run)
        return nullptr;
    const state::RegionSums& s = session.run->sums;
    return {{"odc", s.odc_sum}, {"total", s.total_sum}, {"image", s.image_sum}};
}

ordered_json sense(const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) return nullptr;
    sg_scsi_sense_hdr header{};
    const hosts::SgLibrary* lib = hosts::sg_library();
    const bool valid = lib && lib->sg_scsi_normalize_sense(bytes.data(), int(bytes.size()), &header);
    ordered_json s;
    s["bytes"] = hex(bytes);
    s["key"] = valid ? ordered_json(header.sense_key) : ordered_json(nullptr);
    s["asc"] = valid ? ordered_json(header.asc) : ordered_json(nullptr);
    s["ascq"] = valid ? ordered_json(header.ascq) : ordered_json(nullptr);
    const std::string words = scsi::sense_in_words(bytes);
    s["text"] = words.empty() ? ordered_json(nullptr) : ordered_json(words);
    return s;
}

// WRITE BUFFER attempts beyond the first: a device that needed them is
// marginal even when the run ended well.
ordered_json retries(const Session& session) {
    if (!session.run) return {{"count", 0}, {"first_sense", nullptr}};
    const state::Retries& r = session.run->retries;
    return {{"count", r.count}, {"first_sense", r.count == 0 ? ordered_json(nullptr) : sense(r.first_sense)}};
}

// Whether the written data was read back, and how it came out.
const char* verify_word(const Session& session) {
    switch (session.run ? session.run->verification.outcome : state::VerifyOutcome::off) {
    case state::VerifyOutcome::passed: return "passed";
    case state::VerifyOutcome::failed: return "failed";
    case state::VerifyOutcome::interrupted: return "interrupted";
    case state::VerifyOutcome::off: break;
    }
    return "off";
}

ordered_json text_or_null(const std::optional<std::string>& text) {
    return text ? ordered_json(*text) : ordered_json(nullptr);
}

// The name made absolute from the working folder (links are not resolved:
// the walk that opened it followed them); null for a word that names no
// file.
ordered_json absolute_path(const std::string& name) {
    if (!platform::usable_name(name)) return nullptr;
    std::error_code error;
    const std::filesystem::path path = std::filesystem::absolute(name, error);
    return error ? ordered_json(nullptr) : ordered_json(platform::json_text(path.string()));
}

ordered_json file_entry(const char* role, const std::string& name, const state::FileTally* tally) {
    ordered_json f;
    f["role"] = role;
    f["name"] = platform::json_text(name);
    f["path"] = absolute_path(name);
    f["bytes"] = tally ? ordered_json(tally->bytes) : ordered_json(nullptr);
    f["sha256"] = tally ? ordered_json(tally->digest.hex()) : ordered_json(nullptr);
    return f;
}

// Each file of the job with what the job read from it, or put in place
// (an output only once it stands there).
ordered_json files(const Session& session, const state::JobRow* job) {
    ordered_json list = ordered_json::array();
    if (!job) return list;
    const state::FileTallies* tallies = session.run ? &session.run->files : nullptr;
    const state::RunSettings& s = session.settings;
    const auto& n = session.names;
    if (job->files == state::JobFiles::input) {
        if (n.input_names[0].empty()) return list;
        const bool read = tallies && tallies->input.used;
        list.push_back(file_entry("input", n.input_names[0], read ? &tallies->input : nullptr));
        return list;
    }
    auto output = [&](std::size_t which) {
        const bool placed = tallies && tallies->in_place[which];
        list.push_back(file_entry("output", n.output_names[which], placed ? &tallies->outputs[which] : nullptr));
    };
    if (job->files == state::JobFiles::srec_and_binary_output && s.no_srec_output == 0) output(0);
    if (s.binary_output == 1) output(1);
    return list;
}

// The header of the file sent (the input's first bytes), or of the one
// written (the binary output's, else the S-record output's, once in place),
// where that file begins with one, as --inspect judges it.
ordered_json image_header(const Session& session, const state::JobRow* job) {
    if (!job || !session.run) return nullptr;
    const state::FileTallies& t = session.run->files;
    auto header_of = [](const state::FileTally& tally) -> ordered_json {
        if (!tally.used || tally.bytes < tally.head.size() || tally.head[0] != 'D') return nullptr;
        return header_json(jobs::header_fields(tally.head));
    };
    if (job->files == state::JobFiles::input) return header_of(t.input);
    for (std::size_t which : {std::size_t(1), std::size_t(0)})
        if (t.in_place[which]) {
            ordered_json h = header_of(t.outputs[which]);
            if (!h.is_null()) return h;
        }
    return nullptr;
}

// Whether the device kept the image: its closing WRITE BUFFER answered
// good, or the disk write wrote all four areas.  Null for the jobs that
// only read the device.
ordered_json committed(const Session& session, const state::JobRow* job) {
    if (!job || job->files != state::JobFiles::input) return nullptr;
    const scsi::Manager* manager = session.aspi.manager.get();
    return (session.run && session.run->areas_written) || (manager && manager->tally().saves > 0);
}

// What became of the job's target's reservation (null on the emulated bus,
// and for a target no command reached).
ordered_json reservation_word(const Session& session, const state::JobRow* job) {
    const scsi::Manager* manager = session.aspi.manager.get();
    if (!job || !manager) return nullptr;
    const auto word = scsi::reservation_word(manager->reservation(jobs_adapter, session.settings.scsi_id));
    return word ? ordered_json(*word) : ordered_json(nullptr);
}

std::string signal_record(const Session& session, int status) {
    RunEnd end;
    end.status = status;
    end.stop = signal_words(status - platform::exit_status_of_signal(0));
    return run_record(session, end);
}

void refresh_signal_records(const Session& session) {
    platform::set_signal_records([&session](int status) { return signal_record(session, status); });
}

}  // namespace

std::string signal_words(int signal_number) {
    // Null for a number without a known name; the words then end after the number.
    const char* name = sigabbrev_np(signal_number);
    return "ended by signal " + std::to_string(signal_number) + (name ? std::string(" (SIG") + name + ")" : "");
}

std::string run_record(const Session& session, const RunEnd& end) {
    const state::RunSettings& s = session.settings;
    const state::JobRow* job = state::job_row(s.job_type);
    const bool has_job = job != nullptr;
    const scsi::Manager* manager = session.aspi.manager.get();
    const hosts::AdapterLine* adapter = manager ? manager->table().adapter(jobs_adapter) : nullptr;
    const scsi::Tally* tally = manager ? &manager->tally() : nullptr;

    ordered_json r;
    r["program"] = "orv7dl";
    r["version"] = ORV7_VERSION;
    r["host"] = text_or_null(session.host);
    r["user"] = text_or_null(session.user);
    r["job"] = has_job ? ordered_json(job->json_name) : ordered_json(nullptr);
    r["adapter"] = has_job ? ordered_json(jobs_adapter) : ordered_json(nullptr);
    r["target"] = has_job ? ordered_json(s.scsi_id) : ordered_json(nullptr);
    r["backend"] = has_job && adapter ? ordered_json(adapter->backend) : ordered_json(nullptr);
    r["inputs"] = inputs(session, job);
    // A job that ended well has its outputs in place, whatever became of
    // the run afterwards.
    const int job_status = end.job_status >= 0 ? end.job_status : end.status;
    r["outputs"] = outputs(session, job, job_status);
    r["files"] = files(session, job);
    r["image"] = image_header(session, job);
    r["rom_size"] = has_job ? ordered_json(s.rom_size) : ordered_json(nullptr);
    r["step_size"] = has_job ? ordered_json(s.step_size) : ordered_json(nullptr);
    r["bytes"] = tally ? ordered_json(tally->bytes) : ordered_json(nullptr);
    r["commands"] = tally ? ordered_json(tally->commands) : ordered_json(nullptr);
    r["sums"] = sums(session, job, job_status);
    r["committed"] = committed(session, job);
    r["verify"] = verify_word(session);
    r["retries"] = retries(session);
    r["reservation"] = reservation_word(session, job);
    // Who answered at the job's target, learnt before the first job command,
    // and how the run kept it to itself.
    const std::optional<hosts::DeviceIdentity> device =
        has_job && manager ? manager->identity(jobs_adapter, s.scsi_id) : std::nullopt;
    r["device"] = identity_json(device);
    r["lock"] = device ? ordered_json(lock_kind(manager->device_lock(jobs_adapter, s.scsi_id))) : ordered_json(nullptr);
    r["status"] = end.status;
    if (end.message >= 0 && std::size_t(end.message) < console::message_count) {
        r["message"] = {{"code", end.message},
                        {"tag", end.tag.empty() ? ordered_json(nullptr) : ordered_json(end.tag)},
                        {"text", message_text(end.message)}};
    } else if (!end.stop.empty()) {
        r["message"] = {{"code", nullptr}, {"tag", nullptr}, {"text", end.stop}};
    } else {
        r["message"] = nullptr;
    }
    // The reason quotes names in the locale's bytes.
    r["reason"] = end.reason.empty() ? ordered_json(nullptr) : ordered_json(platform::json_text(end.reason));
    r["sense"] = sense(end.sense);
    r["started"] = iso_utc(session.started_at);
    const auto elapsed = std::chrono::steady_clock::now() - session.started_steady;
    r["seconds"] = double(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()) / 1000.0;
    return r.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

void prepare_signal_records(const Session& session) {
    refresh_signal_records(session);
    platform::set_signal_record_refresher([&session] { refresh_signal_records(session); });
}

}  // namespace orv7::driver
