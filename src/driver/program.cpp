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
#include "driver/settings.h"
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
#include "scsi/manager.h"

namespace orv7::driver {

void reset_program() {
    settings = RunSettings{};
    names = FileNames{};
    image_buffer.assign(image_buffer_size, 0);
    start_time = 0;
    image::transfer = image::TransferState{};
    image::staging_buffer.fill(0);
    image::line_buffer.fill(0);
    image::sums = image::RegionSums{};
    image::srec_output.discard();
    image::binary_output_file.discard();
    header::download_header.fill(0);
    header::micro_length = 0x78000;
    header::header_sum = 0;
    header::revision_reported = false;
    console::progress_mark = 0;
    console::date_text.fill(0);
    console::time_text.fill(0);
    jobs::detected_medium = 0;
    platform::screen().reset();
}

namespace {

// The job steps of the driver, after the screen has been cleared.
void dispatch(const std::vector<std::string>& words) {
    const std::string first = words.size() > 0 ? words[0] : std::string();
    const std::string second = words.size() > 1 ? words[1] : std::string();
    RunSettings& s = settings;

    switch (s.job_type) {
    case 2:
        s.no_srec_output = 1;
        names.input_names[0] = first;
        console::show_title(2);
        console::show_run_panel();
        console::show_mode();
        jobs::down_load();
        console::show_totals();
        break;
    case 3:
        console::get_date_text();
        console::get_time_text();
        if (s.no_srec_output == 0) {
            names.output_names[0] = first;
            if (s.binary_output == 1) names.output_names[1] = second;
        } else if (s.binary_output == 1) {
            names.output_names[1] = first;
        }
        console::show_title(3);
        console::show_run_panel();
        console::show_mode();
        if (s.revision_given != 1) console::exit_message(37, "[main]");
        jobs::up_load();
        console::show_totals();
        break;
    case 4:
        s.no_srec_output = 1;
        names.input_names[0] = first;
        console::show_title(4);
        console::show_run_panel();
        console::show_mode();
        jobs::disk_write();
        console::show_totals();
        break;
    case 5:
        console::get_date_text();
        console::get_time_text();
        s.no_srec_output = 1;
        if (s.binary_output == 1) names.output_names[1] = first;
        console::show_title(5);
        console::show_run_panel();
        console::show_mode();
        if (s.revision_given != 1) console::exit_message(37, "[main]");
        jobs::disk_read();
        console::show_totals();
        break;
    case 7:
        s.no_srec_output = 1;
        names.input_names[0] = first;
        console::show_title(7);
        console::show_run_panel();
        console::show_mode();
        jobs::vect_load();
        console::show_totals();
        break;
    default:
        console::show_usage();
    }
    console::show_access_time(start_time);
    console::exit_message(0, "");
}

int run(int argc, char** argv) {
    try {
        image_buffer.assign(image_buffer_size, 0);
    } catch (const std::bad_alloc&) {
        std::fputs("insufficient memory 1\n", stdout);
        return platform::exit_no_memory;
    }
    platform::terminal_start();
    if (scsi::aspi_open() != 0) console::exit_message(35, "[main]");

    // The parser upper-cases switch words in place; the words then serve as
    // the file names.
    std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
    for (std::string& word : words) option(word);

    start_time = platform::now_seconds();
    console::clear_screen();
    set_default_names();
    dispatch(words);
    return platform::exit_normal;   // not reached: the end routine ends every run
}

}  // namespace

int run_program(int argc, char** argv) {
    int status;
    try {
        status = run(argc, argv);
    } catch (const platform::ProcessEnd& end) {
        status = end.status;
    }
    // Outputs not committed are removed as their objects go; the screen and
    // the terminal are put back last.
    image::srec_output.discard();
    image::binary_output_file.discard();
    platform::screen().flush();
    platform::terminal_restore();
    scsi::manager.reset();
    return status;
}

}  // namespace orv7::driver
