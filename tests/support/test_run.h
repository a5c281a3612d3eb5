// One run of the program as the driver builds it, for the unit tests and
// the fuzz targets: the settings and file names (at their defaults until the
// test fills them, as the option parser and the driver would), a zero-filled
// image buffer and the manager access whose data area it is (no manager
// until one is set).  records(), panel() and engine() build the run's
// records, its status panel and its transfer engine on first use, from the
// settings as they then stand, as the driver builds them once the command
// line has been read.
#pragma once

#include <memory>
#include <utility>

#include "console/status_panel.h"
#include "image/transfer.h"
#include "console/reasons.h"
#include "scsi/aspi.h"
#include "scsi/manager.h"
#include "state/records.h"
#include "state/settings.h"
#include "support/run_to_end.h"

namespace orv7::test {

class TestRun {
public:
    TestRun() { reset_run(); }
    TestRun(const TestRun&) = delete;
    TestRun& operator=(const TestRun&) = delete;

    // Back to the start: defaults, a fresh image buffer, no manager.
    void reset_run() {
        forget_run();
        aspi.manager.reset();
        settings = state::RunSettings{};
        names = state::FileNames{};
        image_buffer = state::ImageBuffer(state::image_buffer_size);
        aspi.data = image_buffer;
        // As the driver sets it: what the backends say is a reason line.
        aspi.say = [](const std::string& line) { console::reason_line(line); };
    }

    state::Run& records() {
        if (!run_) run_ = std::make_unique<state::Run>(settings, names, image_buffer);
        return *run_;
    }
    console::StatusPanel& panel() {
        if (!panel_) panel_ = std::make_unique<console::StatusPanel>(settings);
        return *panel_;
    }
    image::Transfer& engine() {
        if (!engine_) engine_ = std::make_unique<image::Transfer>(records(), aspi, panel());
        return *engine_;
    }
    // The next use builds them anew from the settings as they then stand.
    void forget_run() {
        engine_.reset();
        panel_.reset();
        run_.reset();
    }

    // Runs `f` as the driver runs a job (see run_to_end), the failure report
    // asking the device at settings.scsi_id.
    template <class F>
    Ended end_of(F&& f) {
        return run_to_end(aspi, settings.scsi_id, std::forward<F>(f));
    }

    state::RunSettings settings;
    state::FileNames names;
    state::ImageBuffer image_buffer;
    scsi::Aspi aspi;

private:
    std::unique_ptr<state::Run> run_;
    std::unique_ptr<console::StatusPanel> panel_;
    std::unique_ptr<image::Transfer> engine_;
};

}  // namespace orv7::test
