// The keyboard modes of a terminal on standard input, on the way out.
#include <gtest/gtest.h>

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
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

}  // namespace
}  // namespace orv7
