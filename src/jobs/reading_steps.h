// Steps of the jobs that wait for their device and read blocks from it
// (upload, disk read) or wait before sending (vector load).
#pragma once

#include <cstdint>
#include <string_view>

#include "console/messages.h"
#include "console/screen_control.h"
#include "driver/settings.h"
#include "platform/terminal.h"
#include "scsi/commands.h"

namespace orv7::jobs {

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

// The end address of the block and its size in megabits at the top left.
inline void show_block_end(uint32_t address) {
    console::set_color(console::yellow);
    console::locate(1, 1);
    console::textf("[%08lx]", static_cast<unsigned long>(address));
    console::set_color(console::red);
    console::locate(1, 2);
    console::textf("(%04dMbit)", int(int16_t(uint16_t(address / 0x20000))));
}

// Two transfer values at the bottom right ("buf = ", "len = " or "LBA = ",
// "BC  = "), in normal mode only.
inline void show_transfer(const char* first, uint32_t a, const char* second, uint32_t b) {
    if (driver::settings.fast_mode != 0) return;
    console::set_color(console::cyan);
    console::locate(60, 22);
    console::textf("%s%08lx", first, static_cast<unsigned long>(a));
    console::set_color(console::magenta);
    console::locate(60, 23);
    console::textf("%s%08lx", second, static_cast<unsigned long>(b));
}

}  // namespace orv7::jobs
