// A fresh program for each unit test: program-wide records reset, screen
// output captured, runs that end caught.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "driver/program.h"
#include "platform/process_end.h"
#include "platform/screen.h"
#include "state/records.h"

namespace orv7::test {

struct Ended {
    bool ended = false;
    int status = -1;
    int message = -1;   // message code of the end routine
};

class FreshProgram : public ::testing::Test {
protected:
    void SetUp() override {
        state::reset_program();
        platform::screen().set_utf8(false);
        platform::screen().capture(&screen_out_);
    }
    void TearDown() override {
        platform::screen().flush();
        platform::screen().capture(nullptr);
        platform::screen().set_utf8(false);
    }
    // Runs `f`; says whether (and how) it ended the run.
    template <class F>
    Ended run(F&& f) {
        Ended e;
        try {
            f();
        } catch (const platform::ProcessEnd& end) {
            e = {true, end.status, end.message};
            driver::after_end_line(end);
        }
        platform::screen().flush();
        return e;
    }
    const std::string& shown() {
        platform::screen().flush();
        return screen_out_;
    }
    // What has been shown since the last call, and forgets it.
    std::string take_shown() {
        platform::screen().flush();
        std::string out;
        out.swap(screen_out_);
        return out;
    }

private:
    std::string screen_out_;
};

}  // namespace orv7::test
