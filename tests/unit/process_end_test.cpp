// The end as a value: the routine that meets a failure throws its code,
// tag and reason lines and draws nothing more; the driver's end step draws
// the end line and says the reasons, once.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <string>
#include <vector>

#include "console/reasons.h"
#include "driver/program.h"
#include "platform/process_end.h"
#include "platform/screen.h"
#include "support/fresh_program.h"

namespace orv7 {
namespace {

bool ending_signals_blocked() {
    sigset_t now;
    sigprocmask(SIG_BLOCK, nullptr, &now);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        if (!sigismember(&now, sig)) return false;
    return true;
}

class ProcessEndTest : public test::FreshProgram {
protected:
    template <class F>
    platform::ProcessEnd caught(F&& f) {
        try {
            f();
        } catch (const platform::ProcessEnd& end) {
            return end;
        }
        ADD_FAILURE() << "the routine returned";
        return {};
    }
};

TEST_F(ProcessEndTest, TheThrowCarriesTheEndAndDrawsNothing) {
    struct Case {
        const char* what;
        std::function<void()> end;
        int status, message;
        std::string tag;
        std::vector<std::string> before, after;
    };
    const Case cases[] = {
        {"normal end", [] { platform::exit_message(platform::msg_normal_end, ""); }, platform::exit_normal, 0, "", {}, {}},
        {"a failure", [] { platform::exit_message(platform::msg_scsi_command_error, "[down_load]"); },
         platform::exit_failure, 28, "[down_load]", {}, {}},
        {"a code beyond the table", [] { platform::exit_message(200, "[x]"); }, platform::exit_failure,
         platform::msg_message_abnormal, "[x]", {}, {}},
        {"said before", [] { platform::exit_message_saying(platform::msg_read_error, "[v]", "verify: gone"); },
         platform::exit_failure, 7, "[v]", {"verify: gone"}, {}},
        {"said after", [] { platform::end_with_reason(platform::msg_address_abnormal, "[t]", "too big"); },
         platform::exit_failure, 4, "[t]", {}, {"too big"}},
        {"a file", [] { platform::end_on_file(platform::msg_dont_open, "in.S28", "in.S28", ENOENT); },
         platform::exit_failure, 1, "in.S28", {}, {"in.S28: No such file or directory"}},
        {"a switch word as a file", [] { platform::end_on_file(platform::msg_dont_open, "/U", "/U", ENOENT); },
         platform::exit_failure, 1, "/U", {}, {"/U: a switch word, not a file name"}},
        {"a file's own reason", [] { platform::end_on_file_reason(platform::msg_dont_save, "o\x1b.BIN", "is a folder"); },
         platform::exit_failure, 2, "o\x1b.BIN", {}, {"o?.BIN: is a folder"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        console::forget_reasons();
        const platform::ProcessEnd end = caught(c.end);
        platform::screen().flush();
        EXPECT_EQ(screen(), "");   // nothing drawn on the way up
        EXPECT_TRUE(console::first_reason().empty());   // nor stored
        EXPECT_EQ(end.status, c.status);
        EXPECT_EQ(end.message, c.message);
        EXPECT_EQ(end.tag, c.tag);
        EXPECT_EQ(end.said_before, c.before);
        EXPECT_EQ(end.said_after, c.after);
        // Held from the throw until the end line is drawn.
        EXPECT_TRUE(ending_signals_blocked());
        platform::let_ending_signals_through(end);
        EXPECT_FALSE(ending_signals_blocked());
    }
}

// The driver's end step: the end line, the reasons in the order the routine
// would have said them (the one said before the end line is the run's first
// reason), and the ending signals let through.
TEST_F(ProcessEndTest, TheDriverDrawsTheEndLineAndSaysTheReasonsOnce) {
    console::forget_reasons();
    const platform::ProcessEnd end = caught([] { platform::end_with_reason(platform::msg_address_abnormal, "[main]", "too big"); });
    driver::after_end_line(aspi, 0, end);
    platform::screen().flush();
    const std::string shown = screen();
    EXPECT_NE(shown.find("[main] Address data is abnormal."), std::string::npos) << shown;
    EXPECT_EQ(console::first_reason(), "too big");
    EXPECT_FALSE(ending_signals_blocked());

    fresh();
    console::forget_reasons();
    const platform::ProcessEnd said = caught([] { platform::exit_message_saying(platform::msg_read_error, "[v]", "first"); });
    driver::after_end_line(aspi, 0, said);
    EXPECT_EQ(console::first_reason(), "first");
}

}  // namespace
}  // namespace orv7
