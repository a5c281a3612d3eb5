/*
 * Draws a run's addresses, sizes and mode at fixed places on a text screen; each piece sets its
 * own colour and position before it writes. show_progress serves plain output first, then the
 * screen, where show_progress_to draws at every call or, in fast mode, by 16 KiB steps. The keys
 * show_mode polls change the mode that choice reads, so a key takes effect at the next progress
 * call.
 */
#include "console/status_panel.h"

#include "console/plain_lines.h"
#include "console/screen_control.h"
#include "platform/process_end.h"
#include "platform/screen.h"
#include "platform/terminal.h"
#include "state/image_areas.h"

namespace orv7::console {

namespace {

constexpr uint32_t bytes_per_megabit = 131072;
constexpr uint32_t fast_redraw_distance = 16384;

// "(%04dMbit)" shows the quotient's low 16 bits as a signed number.
void show_mbit(uint32_t bytes) {
    // 0x100000 bytes give 8, shown as "(0008Mbit)"; the largest 32-bit count gives 32767, so the
    // cast never yields a negative number.
    textf("(%04dMbit)", int(int16_t(uint16_t(bytes / bytes_per_megabit))));
}

}  // namespace

void show_running_address(uint32_t address) {
    if (!screen_shown()) return;
    set_color(yellow);
    locate(1, 1);
    textf("[%08lx]", static_cast<unsigned long>(address));
    set_color(red);
    locate(1, 2);
    show_mbit(address);
}

void show_transfer_values(const char* first, uint32_t a, const char* second, uint32_t b) {
    if (!screen_shown()) return;
    set_color(cyan);
    locate(60, 22);
    textf("%s%08lx", first, static_cast<unsigned long>(a));
    set_color(magenta);
    locate(60, 23);
    textf("%s%08lx", second, static_cast<unsigned long>(b));
}

void show_sum_lines(uint32_t sent_sum, uint32_t length, uint32_t block_sum, bool with_count,
                    uint32_t count) {
    if (!screen_shown()) return;
    const struct {
        int row;
        const char* format;
        uint32_t value;
    } lines[] = {{10, "sum=%8lx", sent_sum}, {11, "len=%8lx", length}, {12, "buf=%8lx", block_sum}};
    for (const auto& line : lines) {
        set_color(yellow);
        locate(2, int16_t(line.row));
        // Blanks pad the value to eight places, so a short number wipes out the digits of a longer
        // one drawn before.
        textf(line.format, static_cast<unsigned long>(line.value));
    }
    if (with_count) {
        set_color(yellow);
        locate(2, 13);
        textf("cnt=%8x", unsigned(count));
    }
}

void StatusPanel::show_run_panel(uint32_t block_address) {
    show_running_address(block_address);
    set_color(green);
    locate(1, 3);
    text("    \x81\xAB");
    set_color(magenta);
    locate(15, 3);
    text("[ F:fast mode, N:normal mode, Esc:exit, D:trace data ]");
    show_totals();
}

void StatusPanel::show_totals() {
    const state::RunSettings& settings = settings_;
    // The end address depends on the job, while the megabit row below takes rom_size for every
    // job.
    uint32_t end = settings.rom_size;
    if (settings.job_type == state::job_download) end = state::download_end(settings);
    if (settings.job_type == state::job_vector_load) end = state::vector_load_end;
    set_color(yellow);
    locate(1, 4);
    textf("[%08lx]", static_cast<unsigned long>(end));
    set_color(red);
    locate(1, 5);
    show_mbit(settings.rom_size);
    set_color(cyan);
    locate(1, 6);
    textf("(%04xStep)", unsigned(settings.step_size));
}

void StatusPanel::show_progress(uint32_t block_address) {
    plain_progress(block_address);
    show_progress_to(block_address + settings_.step_size);
}

void StatusPanel::show_progress_to(uint32_t next) {
    if (mode_.fast_mode == 0) {
        show_running_address(next);
        return;
    }
    // The mark moves by one step, not to `next`: from 0, a call with 0x5000 draws and leaves it at
    // 0x4000, so the next draw comes at 0x8000. Normal mode doesn't move it, so after a late
    // switch to fast each call draws until the mark has caught up.
    if (next >= progress_mark_ + fast_redraw_distance) {
        show_running_address(next);
        progress_mark_ += fast_redraw_distance;
    }
}

void StatusPanel::show_mode() {
    switch (platform::poll_key()) {
    case 27:
        // The device has received no commit: the run did not succeed.
        platform::end_process(platform::exit_escape);
    case 'F':
    case 'f':
        mode_.fast_mode = 1;
        mode_.mode_mark_pending = 1;
        // F clears both trace flags, and D and S clear fast mode in turn; N leaves the trace flags
        // as they are.
        mode_.trace_data = 0;
        mode_.trace_revision = 0;
        break;
    case 'D':
    case 'd':
        mode_.trace_data = 1;
        mode_.fast_mode = 0;
        mode_.mode_mark_pending = 1;
        break;
    case 'S':
    case 's':
        mode_.trace_revision = 1;
        mode_.fast_mode = 0;
        mode_.mode_mark_pending = 1;
        break;
    case 'N':
    case 'n':
        mode_.fast_mode = 0;
        mode_.mode_mark_pending = 1;
        break;
    default:
        break;
    }
    if (mode_.mode_mark_pending == 1) {
        set_color(green);
        locate(1, 8);
        text(mode_.fast_mode == 1 ? "  (fast)  " : " (normal) ");
        // Cleared once drawn, so polls without a key don't redraw the mark.
        mode_.mode_mark_pending = 0;
    }
}

}  // namespace orv7::console
