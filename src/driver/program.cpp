#include "driver/program.h"

#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "console/banners.h"
#include "console/messages.h"
#include "console/screen_control.h"
#include "console/status_panel.h"
#include "driver/options.h"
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
#include "platform/process_end.h"
#include "platform/screen.h"
#include "platform/terminal.h"
#include "scsi/aspi.h"
#include "scsi/failure_report.h"
#include "scsi/manager.h"

namespace orv7::driver {

namespace {

// --verify is a Linux option: wherever it stands it is neither a switch nor
// a file name, so it leaves the word list here.
void take_linux_options(std::vector<std::string>& words) {
    std::erase_if(words, [](const std::string& word) {
        if (word != "--verify") return false;
        state::verification.wanted = true;
        return true;
    });
}

// The job steps of the driver, after the screen has been cleared.
void dispatch(const std::vector<std::string>& words) {
    const std::string first = words.size() > 0 ? words[0] : std::string();
    const std::string second = words.size() > 1 ? words[1] : std::string();
    state::RunSettings& s = state::settings;

    switch (s.job_type) {
    case state::job_download:
        s.no_srec_output = 1;
        state::names.input_names[0] = first;
        console::show_title(state::job_download);
        console::show_run_panel();
        console::show_mode();
        jobs::down_load();
        console::show_totals();
        break;
    case state::job_upload:
        console::get_date_text();
        console::get_time_text();
        if (s.no_srec_output == 0) {
            state::names.output_names[0] = first;
            if (s.binary_output == 1) state::names.output_names[1] = second;
        } else if (s.binary_output == 1) {
            state::names.output_names[1] = first;
        }
        console::show_title(state::job_upload);
        console::show_run_panel();
        console::show_mode();
        if (s.revision_given != 1) console::exit_message(console::msg_revision_undefined, "[main]");
        jobs::up_load();
        console::show_totals();
        break;
    case state::job_disk_write:
        s.no_srec_output = 1;
        state::names.input_names[0] = first;
        console::show_title(state::job_disk_write);
        console::show_run_panel();
        console::show_mode();
        jobs::disk_write();
        console::show_totals();
        break;
    case state::job_disk_read:
        console::get_date_text();
        console::get_time_text();
        s.no_srec_output = 1;
        if (s.binary_output == 1) state::names.output_names[1] = first;
        console::show_title(state::job_disk_read);
        console::show_run_panel();
        console::show_mode();
        if (s.revision_given != 1) console::exit_message(console::msg_revision_undefined, "[main]");
        jobs::disk_read();
        console::show_totals();
        break;
    case state::job_vector_load:
        s.no_srec_output = 1;
        state::names.input_names[0] = first;
        console::show_title(state::job_vector_load);
        console::show_run_panel();
        console::show_mode();
        jobs::vect_load();
        console::show_totals();
        break;
    default:
        console::show_usage();
    }
    console::show_access_time(state::start_time);
    console::exit_message(console::msg_normal_end, "");
}

int run(int argc, char** argv) {
    try {
        state::image_buffer.assign(state::image_buffer_size, 0);
    } catch (const std::bad_alloc&) {
        std::fputs("insufficient memory 1\n", stdout);
        return platform::exit_no_memory;
    }
    platform::terminal_start();
    if (scsi::aspi_open() != 0) console::exit_message(console::msg_manager_not_found, "[main]");

    // The parser upper-cases switch words in place; the words then serve as
    // the file names.
    std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
    take_linux_options(words);
    for (std::string& word : words) option(word);

    state::start_time = platform::now_seconds();
    console::clear_screen();
    state::set_default_names();
    dispatch(words);
    return platform::exit_normal;   // not reached: the end routine ends every run
}

}  // namespace

void after_end_line(const platform::ProcessEnd& end) {
    if (end.message < 0) return;
    try {
        scsi::failure_report(uint16_t(end.message));
    } catch (const platform::ProcessEnd&) {
        // The report asks the device once more; a run that is already over
        // cannot end a second time.
    }
}

int run_program(int argc, char** argv) {
    int status;
    try {
        status = run(argc, argv);
    } catch (const platform::ProcessEnd& end) {
        status = end.status;
        after_end_line(end);
    }
    // Outputs not committed are removed as their objects go; the screen and
    // the terminal are put back last.
    state::srec_output.discard();
    state::binary_output_file.discard();
    platform::screen().flush();
    platform::terminal_restore();
    scsi::manager.reset();
    return status;
}

}  // namespace orv7::driver
