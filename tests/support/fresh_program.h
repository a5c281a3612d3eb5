// A fresh program for each unit test: a run of its own (see TestRun:
// settings and file names at their defaults, a zero-filled image buffer, no
// manager), screen output captured, a scratch folder of its own (removed
// afterwards), and runs that end caught as the driver catches them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>

#include "console/reasons.h"
#include "console/plain_lines.h"
#include "platform/locale_kind.h"
#include "platform/screen.h"
#include "platform/terminal.h"
#include "support/run_to_end.h"
#include "support/test_run.h"

namespace orv7::test {

class FreshProgram : public ::testing::Test, protected TestRun {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "orv7-unit-XXXXXX").string();
        // Tables and bus folders as an administrator's usual umask makes
        // them: the program trusts them only when no one else may write them.
        ::umask(022);
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        fresh();
    }
    void TearDown() override {
        reset_run();
        platform::screen().flush();
        platform::screen().capture(nullptr);
        platform::screen().reset();
        platform::reset_keys();
        platform::screen().set_utf8(false);
        platform::set_locale_kind(platform::LocaleKind::cp932);
        if (!old_dir.empty()) std::filesystem::current_path(old_dir);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // A fresh program in the same folder: a new run at its defaults, no
    // manager, the screen captured anew.
    virtual void fresh() {
        reset_run();
        platform::screen().reset();
        platform::reset_keys();
        console::forget_revision_report();
        // A new run has said nothing yet: a reason kept from the last one
        // would pass for this run's.
        console::forget_reasons();
        // The texts' bytes unconverted, in plain mode too, as a code page
        // 932 locale has them, whatever locale the tests run in.
        platform::screen().set_utf8(false);
        platform::set_locale_kind(platform::LocaleKind::cp932);
        screen_bytes.clear();
        platform::screen().capture(&screen_bytes);
    }

    // The scratch folder becomes the working folder until the test ends.
    void enter_folder() {
        if (old_dir.empty()) old_dir = std::filesystem::current_path();
        std::filesystem::current_path(dir);
    }

    // Runs `f`; says whether (and how) it ended the run.
    template <class F>
    Ended run(F&& f) {
        const Ended e = end_of(std::forward<F>(f));
        platform::screen().flush();
        return e;
    }

    // Everything shown since the screen was captured.
    std::string screen() {
        platform::screen().flush();
        return screen_bytes;
    }
    // What has been shown since the last call, and forgets it.
    std::string take_shown() {
        platform::screen().flush();
        std::string out;
        out.swap(screen_bytes);
        return out;
    }

    std::filesystem::path dir;
    std::string screen_bytes;

private:
    std::filesystem::path old_dir;
};

}  // namespace orv7::test
