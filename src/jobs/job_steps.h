// Steps the device jobs share: the readiness wait, readying the device and
// the fixed texts of the job screen.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "console/messages.h"
#include "console/screen_control.h"
#include "console/trace_dump.h"
#include "driver/settings.h"
#include "platform/terminal.h"
#include "scsi/commands.h"

namespace orv7::jobs::steps {

constexpr uint32_t readiness_passes = 50;

// A unit-ready test per pass; after a failure a pause and three more tests.
// The device has 50 passes (about five seconds) before the job gives up
// with code 25.  With no_device the first test ends the wait whatever it
// returned.
inline void wait_until_ready(std::string_view tag) {
    const auto& s = driver::settings;
    for (uint32_t pass = 0;; ++pass) {
        if (scsi::test_unit_ready(s.scsi_id) == 0 || s.no_device == 1) return;
        platform::pause_for(platform::readiness_pass_pause);
        for (int i = 0; i < 3; ++i) scsi::test_unit_ready(s.scsi_id);
        if (pass + 1 >= readiness_passes) console::exit_message(25, tag);
    }
}

// Two unit-ready tests and a sense request (results not needed: they clear
// a pending unit attention), then the DUMP panel with the sense data.
inline void ready_device() {
    const auto& s = driver::settings;
    scsi::test_unit_ready(s.scsi_id);
    scsi::test_unit_ready(s.scsi_id);
    scsi::request_sense(s.scsi_id);
    console::dump_data();
}

// "filename = [%12s](%03d)" with the input's name (shown as it is).
inline void show_file_line(const std::string& name) {
    std::string field = console::fit_name(name, 12);
    if (field.size() < 12) field.insert(0, 12 - field.size(), ' ');
    console::set_color(console::green);
    console::locate(23, 20);
    console::text("filename = [");
    console::raw(field);
    console::text("](001)");
}

// The block's end address and its size in megabits at the top left.
inline void show_block_end(uint32_t address) {
    console::set_color(console::yellow);
    console::locate(1, 1);
    console::textf("[%08lx]", static_cast<unsigned long>(address));
    console::set_color(console::red);
    console::locate(1, 2);
    console::textf("(%04dMbit)", int(int16_t(uint16_t(address / 0x20000))));
}

// Two transfer values at the bottom right, in normal mode only.
inline void show_transfer(const char* first, uint32_t a, const char* second, uint32_t b) {
    if (driver::settings.fast_mode != 0) return;
    console::set_color(console::cyan);
    console::locate(60, 22);
    console::textf("%s%08lx", first, static_cast<unsigned long>(a));
    console::set_color(console::magenta);
    console::locate(60, 23);
    console::textf("%s%08lx", second, static_cast<unsigned long>(b));
}

inline void show_reading() {
    if (driver::settings.fast_mode != 0) return;
    console::set_color(console::cyan);
    console::locate(62, 20);
    console::text("(reading)");
}

inline void clear_reading() {
    console::set_color(console::normal);
    console::locate(62, 20);
    console::text("         ");
}

// "[%6s]" format label at column 53 of row 20.
inline void show_format_label(std::string_view label) {
    console::set_color(console::red);
    console::locate(53, 20);
    console::text("[");
    console::text(label);
    console::text("]");
}

}  // namespace orv7::jobs::steps
