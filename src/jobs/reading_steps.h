// Steps of the jobs that wait for their device and read blocks from it
// (upload, disk read) or wait before sending (vector load).
#pragma once

#include <cstdint>
#include <string_view>

#include "console/messages.h"
#include "console/screen_control.h"
#include "console/status_panel.h"
#include "state/records.h"
#include "state/settings.h"
#include "header/download_header.h"
#include "image/writers.h"
#include "platform/terminal.h"
#include "scsi/commands.h"

namespace orv7::jobs {

constexpr uint32_t readiness_passes = 50;

// A unit-ready test per pass; after a failure a pause and three more tests.
// The device has 50 passes (about five seconds) before the job gives up
// with code 25.  With no_device the first test ends the wait whatever it
// returned.
inline void wait_until_ready(std::string_view tag) {
    const auto& s = state::settings;
    for (uint32_t pass = 0;; ++pass) {
        if (scsi::test_unit_ready(s.scsi_id) == 0 || s.no_device == 1) return;
        platform::pause_for(platform::readiness_pass_pause);
        for (int i = 0; i < 3; ++i) scsi::test_unit_ready(s.scsi_id);
        if (pass + 1 >= readiness_passes) console::exit_message(25, tag);
    }
}

// Creates the binary output (a temporary file until the job completes) and,
// when wanted, writes the upload header at its start.
inline void open_binary_output(std::string_view tag) {
    const auto& name = state::names.output_names[1];
    if (!state::binary_output_file.create(name)) console::exit_message(2, name);
    header::make_up_header();
    if (state::settings.write_header == 1 &&
        !state::binary_output_file.write(state::download_header.data(), state::download_header.size()))
        console::exit_message(8, tag);
}

// The end address of the block and its size in megabits at the top left.
inline void show_block_end(uint32_t address) { console::show_running_address(address); }

// Two transfer values at the bottom right, in normal mode only.
inline void show_transfer(const char* first, uint32_t a, const char* second, uint32_t b) {
    if (state::settings.fast_mode == 0) console::show_transfer_values(first, a, second, b);
}

}  // namespace orv7::jobs
