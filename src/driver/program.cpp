#include "driver/program.h"

#include <fcntl.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "console/banners.h"
#include "console/messages.h"
#include "console/plain_lines.h"
#include "console/reasons.h"
#include "console/screen_control.h"
#include "console/status_panel.h"
#include "driver/bus_list.h"
#include "driver/inspect_command.h"
#include "driver/linux_options.h"
#include "driver/run_record.h"
#include "driver/session.h"
#include "driver/udev_rules.h"
#include "driver/options.h"
#include "state/job_table.h"
#include "state/records.h"
#include "state/settings.h"
#include "state/verify.h"
#include "header/download_header.h"
#include "header/revision_report.h"
#include "image/transfer.h"
#include "image/writers.h"
#include "jobs/jobs.h"
#include "jobs/media_table.h"
#include "platform/clock.h"
#include "platform/late_failures.h"
#include "platform/process_end.h"
#include "platform/record_file.h"
#include "platform/screen.h"
#include "platform/station.h"
#include "platform/terminal.h"
#include "scsi/aspi.h"
#include "scsi/failure_report.h"
#include "scsi/manager.h"

namespace orv7::driver {

namespace {

// The jobs use host adapter 0 of the manager table.
constexpr int jobs_adapter = 0;

// The usage screen's status: 0 when asked for (no words, or /? alone), 1
// when the words chose no job, so that a mistyped job is no success.
int usage_status(const std::vector<std::string>& words) {
    if (words.empty() || (words.size() == 1 && words[0] == "/?")) return platform::exit_normal;
    std::string reason = "no job chosen: the words name none of ";
    for (const state::JobRow& job : state::job_rows) {
        if (&job != state::job_rows) reason += ", ";
        reason += job.switch_word;
    }
    reason += " (see orv7dl --help)";
    console::reason_line(reason);
    return platform::exit_failure;
}

// An upload and a disk read write the revision into their output's header.
[[noreturn]] void end_without_revision() {
    platform::end_with_reason(platform::msg_revision_undefined, "[main]",
                              "no firmware revision: this job needs /N with one to four capital letters (/NAB)");
}

// The files the job reads or writes, as the plain start line names them.
std::vector<std::string> job_files(const state::JobRow& job, const state::RunSettings& s,
                                   const state::FileNames& names) {
    std::vector<std::string> files;
    if (job.files == state::JobFiles::input) {
        files.push_back(names.input_names[0]);
        return files;
    }
    if (job.files == state::JobFiles::srec_and_binary_output && s.no_srec_output == 0)
        files.push_back(names.output_names[0]);
    if (s.binary_output == 1) files.push_back(names.output_names[1]);
    return files;
}

// Plain output's first line: "<title>: <job> <files>, target <A>:<T> (<backend>)".
void plain_start_line(const Session& session, const state::JobRow& job) {
    if (!console::plain_mode()) return;
    std::string line = console::plain_text(console::title_text(job.type));
    line += ": ";
    line += state::job_words(job);
    // Appended piece by piece: GCC 12 takes `" " + std::string` (an insert
    // at the front) for an overlapping copy at -O3.
    for (const std::string& file : job_files(job, session.settings, session.names)) {
        line += ' ';
        line += console::shown_name(file);
    }
    const scsi::Manager* manager = session.aspi.manager.get();
    const hosts::AdapterLine* adapter = manager ? manager->table().adapter(jobs_adapter) : nullptr;
    line += ", target " + std::to_string(jobs_adapter) + ":" + std::to_string(session.settings.scsi_id) + " (" +
            (adapter ? adapter->backend : std::string("no such adapter")) + ")";
    console::plain_bytes_line(line);
}

// The job and its files are known: the plain start line, and a signal's
// record names them from the first command on.
void job_starts(const Session& session, const state::JobRow& job) {
    if (session.keeps_record()) prepare_signal_records(session);
    plain_start_line(session, job);
}

// The file words go where the job takes them: the first is the input, or
// the S-record output and the second the binary one (the first when there
// is no S-record output).
void name_files(const state::JobRow& job, const state::RunSettings& s, const std::string& first,
                const std::string& second, state::FileNames& names) {
    if (job.files == state::JobFiles::input) {
        names.input_names[0] = first;
    } else if (s.no_srec_output == 0) {
        names.output_names[0] = first;
        if (s.binary_output == 1) names.output_names[1] = second;
    } else if (s.binary_output == 1) {
        names.output_names[1] = first;
    }
}

// One job from its row: its banner and panels, then its own steps, on the
// session's run.
void run_job(Session& session, const state::JobRow& job) {
    state::Run& run = *session.run;
    const state::RunSettings& settings = run.settings;
    // The outputs' headers carry the date and time the run started.
    if (job.files != state::JobFiles::input) {
        console::get_date_text(run.clock);
        console::get_time_text(run.clock);
    }
    console::StatusPanel panel(settings);
    image::Transfer engine(run, session.aspi, panel);
    console::show_title(job.type);
    job_starts(session, job);
    panel.show_run_panel(engine.transfer.block_address);
    panel.show_mode();
    if (job.needs_revision && settings.revision_given != 1) end_without_revision();
    jobs::entry_point(job)(engine);
    panel.show_totals();
    panel.plain_transfer_complete();
}

// The job steps of the driver, after the screen has been cleared: the
// settings are settled and the files named, and from here on both are
// handed down as const.
void dispatch(Session& session, const std::vector<std::string>& words, bool verify, std::time_t start_time) {
    const std::string first = words.size() > 0 ? words[0] : std::string();
    const std::string second = words.size() > 1 ? words[1] : std::string();
    const state::JobRow* job = state::job_row(session.settings.job_type);
    if (!job) console::show_usage(usage_status(words));
    settle_settings(*job, session.settings);
    name_files(*job, session.settings, first, second, session.names);
    session.run = std::make_unique<state::Run>(session.settings, session.names, session.image_buffer);
    session.run->verification.wanted = verify;
    // The files' digests are the record's alone: hashed only for one.
    session.run->files.set_hashed(session.keeps_record());
    run_job(session, *job);
    console::show_access_time(start_time);
    console::exit_message(console::msg_normal_end, "");
}

// The output mode for this run, and what the way out writes.
void set_up_output(const LinuxOptions& options) {
    int columns = 0, rows = 0;
    const bool terminal = platform::terminal_size(STDOUT_FILENO, columns, rows);
    const ModeChoice choice = choose_output_mode(options.output, terminal, columns, rows, std::getenv("TERM"));
    if (!choice.note.empty()) std::fprintf(stderr, "%s\n", choice.note.c_str());
    platform::screen().set_mode(choice.mode);
    platform::set_output_ending(choice.mode, terminal);
    console::hold_reasons(choice.mode == platform::OutputMode::screen && terminal);
}

// A run's end as the routine that met it ended it: the reason lines it
// carries, then the end line; the ending signals its throw held go through
// once the end line is drawn.
void render_end(const platform::ProcessEnd& end) {
    console::say_end_reasons(end);
    if (end.message >= 0) console::draw_end_line(uint16_t(end.message), end.tag);
    platform::let_ending_signals_through(end);
}

// What an allocation failure says, wherever it struck.
constexpr const char* no_memory_reason = "memory could not be allocated (out of memory)";

// Every end of a job passes here: normal end, failure, Esc, allocation failure.
void release_reservations(Session& session) {
    if (!session.aspi.manager) return;
    try {
        session.aspi.manager->release_reservations();
    } catch (const platform::ProcessEnd& again) {
        // A run that is over cannot end a second time: the reservation is
        // left, and the end line the release met is drawn over the first.
        render_end(again);
    } catch (const std::bad_alloc&) {
        console::reason_line(no_memory_reason);
    }
}

void write_record(const Session& session, const RunEnd& end) {
    platform::write_standard_output(run_record(session, end));
}

// --record: the file is judged and opened before anything is read or sent,
// so that a run whose record would be lost never starts.
void open_record(Session& session, const std::string& name) {
    session.record_name = name;
    std::string reason;
    session.record_file = platform::Fd(platform::open_record_file(name, reason));
    if (!session.record_file.valid()) platform::end_on_file_reason(platform::msg_dont_save, name, reason);
}

// Appends the record to the --record file; the standard error line that
// says why it could not be, or empty.
std::string append_record(Session& session, const std::string& text) {
    if (!session.record_file.valid()) return {};
    const int error = platform::append_record_signal_safe(session.record_file.get(), text.data(), text.size());
    const bool closed = session.record_file.close();
    const int close_error = errno;
    if (error == 0 && closed) return {};
    return "record " + console::shown_name(session.record_name) + ": " + std::strerror(error ? error : close_error) +
           " (the run record was not kept)";
}

// The ending signals held from the last record on: a signal after it would
// end the run with no record, or with one that says otherwise.  One that
// came meanwhile is taken off, so the record stays the last word.
class EndingSignalsHeld {
public:
    EndingSignalsHeld() {
        sigemptyset(&ending_);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&ending_, sig);
        sigprocmask(SIG_BLOCK, &ending_, &before_);
    }
    ~EndingSignalsHeld() {
        const struct timespec now {};
        while (sigtimedwait(&ending_, nullptr, &now) > 0) {
        }
        sigprocmask(SIG_SETMASK, &before_, nullptr);
    }
    EndingSignalsHeld(const EndingSignalsHeld&) = delete;
    EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

private:
    sigset_t ending_, before_;
};

// A descriptor 0, 1 or 2 left closed by the caller would be taken by the
// first file the run opens (a command log, a lock, a socket), and the
// screen's bytes would land there: each is opened on /dev/null first.
bool open_closed_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lower ones are open by now, so the lowest free is this one.
        const int opened = ::open("/dev/null", (fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) | O_NOCTTY);
        if (opened < 0) return false;
        if (opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
    return true;
}

int run(Session& session, int argc, char** argv) {
    const std::vector<std::string> all_words(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
    // The Linux options first: --help and --version, and a refusal, need no
    // manager table.
    const LinuxOptions options = read_linux_options(all_words);
    // The user's name is for a record alone: a run that keeps none reads
    // no user database.
    if (options.record || options.output == platform::OutputMode::json) session.user = platform::real_user_name();
    if (!options.refusal.empty()) {
        std::fprintf(stderr, "%s\n", options.refusal.c_str());
        // A usage error gets its record too, when one was asked for.
        RunEnd end;
        end.status = platform::exit_failure;
        end.reason = options.refusal;
        if (options.record) {
            std::string reason;
            session.record_name = *options.record;
            session.record_file = platform::Fd(platform::open_record_file(*options.record, reason));
            if (!session.record_file.valid())
                std::fprintf(stderr, "orv7dl: record %s: %s\n", console::shown_name(*options.record).c_str(), reason.c_str());
            const std::string failed = append_record(session, run_record(session, end));
            if (!failed.empty()) std::fprintf(stderr, "orv7dl: %s\n", failed.c_str());
        }
        if (options.output == platform::OutputMode::json) write_record(session, end);
        return platform::exit_failure;
    }
    if (options.help || options.version) {
        platform::write_standard_output(options.help ? help_text() : version_text());
        return platform::exit_normal;
    }
    if (options.record && (options.inspect || options.list || options.udev_rules)) {
        std::fprintf(stderr, "orv7dl: --record keeps the record of a job; %s makes none (see orv7dl --help)\n",
                     options.inspect ? "--inspect" : options.list ? "--list" : "--udev-rules");
        return platform::exit_failure;
    }
    if (options.udev_rules) {
        if (!without_linux_options(all_words).empty()) {
            std::fprintf(stderr, "orv7dl: --udev-rules takes no file or switch (see orv7dl --help)\n");
            return platform::exit_failure;
        }
        return run_udev_rules(options.table.value_or(""));
    }
    if (options.inspect) return run_inspect(without_linux_options(all_words), options.output == platform::OutputMode::json);
    set_up_output(options);
    session.json_record = options.output == platform::OutputMode::json && !options.list;

    try {
        session.image_buffer = state::ImageBuffer(state::image_buffer_size);
    } catch (const std::bad_alloc&) {
        platform::write_standard_output("insufficient memory 1\n");
        return platform::exit_no_memory;
    }
    session.aspi.data = session.image_buffer;
    platform::set_keys_from_stdin(options.keys_from_stdin);
    platform::terminal_start();
    if (options.record) open_record(session, *options.record);
    platform::set_signal_record_outputs(session.json_record, session.record_file.get());
    if (session.keeps_record()) prepare_signal_records(session);
    // What the manager's backends say is one of the run's reason lines,
    // written when it is said.
    session.aspi.say = [](const std::string& line) { console::reason_line(line); };
    if (scsi::aspi_open(session.aspi, options.table.value_or("")) != 0) {
        if (session.aspi.open_failure_written_whole) console::reason_written(session.aspi.open_failure);
        else if (!session.aspi.open_failure.empty())
            platform::exit_message_saying(platform::msg_manager_not_found, "[main]", session.aspi.open_failure);
        platform::exit_message(platform::msg_manager_not_found, "[main]");
    }
    if (options.list) {
        platform::write_standard_output(list_targets(session.aspi, options.output == platform::OutputMode::json));
        return platform::exit_normal;
    }

    // The parser upper-cases switch words in place; the words then serve as
    // the file names.
    std::vector<std::string> words = without_linux_options(all_words);
    for (std::string& word : words) option(session.settings, word);

    const std::time_t start_time = platform::now_seconds();
    console::clear_screen();
    session.names = state::default_names();
    dispatch(session, words, options.verify, start_time);
    return platform::exit_normal;   // not reached: the end routine ends every run
}


}  // namespace

void after_end_line(scsi::Aspi& aspi, uint16_t scsi_id, const platform::ProcessEnd& end) {
    render_end(end);
    // The reason lines come after the end line; on a terminal's screen, after
    // the terminal has been handed back.
    if (!console::holding_reasons()) console::write_held_reasons();
    if (end.message < 0) return;
    // An /ID= the parser refused names no target: none is asked, least of
    // all the one scsi_id still holds.
    const bool refused_by_parser = end.tag == "[option]";
    try {
        scsi::failure_report(aspi, uint16_t(end.message), scsi_id, !refused_by_parser);
    } catch (const platform::ProcessEnd& again) {
        // The report asks the device once more; a run that is already over
        // cannot end a second time (what the request met is drawn, as the
        // end routine draws it).
        render_end(again);
    }
    if (console::is_device_failure(uint16_t(end.message))) console::plain_sense_line(aspi.data);
}

int run_program(int argc, char** argv) {
    if (!open_closed_standard_descriptors()) return platform::exit_failure;
    platform::ignore_write_signals();
    platform::clear_late_failures();
    platform::reset_standard_output();
    console::forget_reasons();
    console::forget_revision_report();
    Session session;
    session.host = platform::station_name();
    int status = platform::exit_failure;
    RunEnd record_end;
    try {
        try {
            status = run(session, argc, argv);
            record_end.status = status;
        } catch (const platform::ProcessEnd& end) {
            status = end.status;
            record_end.status = end.status;
            record_end.message = end.message;
            record_end.tag = end.tag;
            // The failed request's sense, before the failure report asks the device again.
            if (end.message >= 0 && console::is_device_failure(uint16_t(end.message)) && session.aspi.manager)
                record_end.sense = session.aspi.manager->tally().sense;
            if (end.status == platform::exit_escape && end.message < 0) {
                record_end.stop = "stopped by the operator";
                if (console::plain_mode()) console::plain_bytes_line("stopped by the operator (Esc)");
            }
            after_end_line(session.aspi, session.settings.scsi_id, end);
        }
    } catch (const std::bad_alloc&) {
        // Wherever it struck, the stack has unwound: the lock is released and
        // the outputs not committed are gone.
        status = platform::exit_no_memory;
        record_end = RunEnd{};
        record_end.status = status;
        console::reason_line(no_memory_reason);
    }
    // The job has ended (its failure report asked the device last): the
    // reservations go before the record says what became of them.
    release_reservations(session);
    // An ending signal that came while the device was reserved ends the
    // run now that it is released.
    platform::end_if_signal_pending({});
    // Outputs not committed went with the job's stack as it unwound; the
    // screen and the terminal are put back last.
    platform::screen().flush();
    platform::end_output();
    platform::terminal_restore();
    console::write_held_reasons();
    console::hold_reasons(false);
    // A failure that let the job run to its end (standard output lost, a
    // log that stopped) still makes the run a failure.
    if (!platform::late_failures().empty()) {
        record_end.job_status = record_end.status;
        record_end.status = platform::exit_failure;
    }
    // The record's reason is the first line said (the one that says why the
    // run ended), or, when the job itself ended well, the late failure's.
    if (record_end.status != platform::exit_normal && record_end.status != platform::exit_escape) {
        const int job_status = record_end.job_status >= 0 ? record_end.job_status : record_end.status;
        record_end.reason = job_status == platform::exit_normal && !platform::late_failures().empty()
                                ? "orv7dl: " + platform::late_failures().front()
                                : console::first_reason_line();
    }
    if (session.keeps_record()) {
        // From here on a signal writes no record: this one is the last word.
        const EndingSignalsHeld held;
        platform::set_signal_record_refresher({});
        platform::set_signal_records({});
        platform::set_signal_record_outputs(false, -1);
        try {
            std::string text = run_record(session, record_end);
            const std::string failed = append_record(session, text);
            if (!failed.empty()) {
                // The record the line keeps is lost: the run is no success,
                // whatever the job's own end.
                platform::note_late_failure(failed);
                if (record_end.job_status < 0) record_end.job_status = record_end.status;
                if (record_end.reason.empty()) record_end.reason = "orv7dl: " + failed;
                record_end.status = platform::exit_failure;
                text = run_record(session, record_end);
            }
            // Standard output gets the very record the file got.
            if (session.json_record) platform::write_standard_output(text);
        } catch (const std::bad_alloc&) {
            status = platform::exit_no_memory;
            console::reason_line(no_memory_reason);
        }
    }
    // Nothing may refresh a record from a run that is over.
    platform::set_signal_record_refresher({});
    session.aspi.manager.reset();
    // The record's own write may have failed too: the reasons come last.
    for (const std::string& reason : platform::late_failures()) console::reason_line(reason);
    if (!platform::late_failures().empty()) status = platform::exit_failure;
    return status;
}

}  // namespace orv7::driver
