// The keyboard modes of a terminal on standard input, on the way out.
#include <gtest/gtest.h>

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>

#include "platform/terminal.h"

namespace orv7 {
namespace {

bool canonical_with_echo(int fd) {
    struct termios modes{};
    return tcgetattr(fd, &modes) == 0 && (modes.c_lflag & ICANON) && (modes.c_lflag & ECHO);
}

// A failure nobody expected (an exception that escapes every handler) ends
// the process through std::terminate; the terminal gets its modes back even
// so.  The child inherits the terminal, so only the fork style of death test
// lets this test see what the child left behind.
TEST(TerminalDeathTest, UncaughtFailureStillRestoresTheModes) {
    GTEST_FLAG_SET(death_test_style, "fast");
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ASSERT_TRUE(canonical_with_echo(slave));
    EXPECT_EXIT(
        {
            dup2(slave, STDIN_FILENO);
            platform::terminal_start();
            if (canonical_with_echo(STDIN_FILENO)) _exit(3);   // the run's modes were not set
            std::terminate();
        },
        ::testing::KilledBySignal(SIGABRT), "");
    EXPECT_TRUE(canonical_with_echo(slave));
    close(slave);
    close(master);
}

// While a reservation is held an ending signal waits for the main flow,
// which releases and then dies of that signal; a main flow that does not
// come back within the grace dies of it all the same, without the release.
TEST(TerminalDeathTest, DeferredEndingSignalEndsTheRunAfterTheRelease) {
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            platform::terminal_start();
            platform::set_ending_grace(std::chrono::seconds(30));
            platform::defer_ending_signals(true);
            raise(SIGTERM);
            if (!platform::ending_signal_pending()) _exit(3);
            platform::defer_ending_signals(false);   // refused: the main flow ends the run first
            raise(SIGINT);                           // the first signal counts
            platform::end_if_signal_pending([] { std::fputs("released\n", stderr); });
            _exit(4);
        },
        ::testing::KilledBySignal(SIGTERM), "released");
    EXPECT_EXIT(
        {
            platform::terminal_start();
            platform::set_ending_grace(std::chrono::milliseconds(200));
            platform::defer_ending_signals(true);
            raise(SIGTERM);
            // A command that never returns: the grace ends the run.
            for (int i = 0; i < 100; ++i) usleep(100000);
            _exit(5);
        },
        ::testing::KilledBySignal(SIGTERM), "");
    EXPECT_EXIT(
        {
            platform::terminal_start();
            platform::defer_ending_signals(false);
            platform::end_if_signal_pending([] { _exit(6); });   // nothing waits
            raise(SIGHUP);
            _exit(7);
        },
        ::testing::KilledBySignal(SIGHUP), "");
}

}  // namespace
}  // namespace orv7
