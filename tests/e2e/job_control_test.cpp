// Runs under an interactive bash with job control, as an operator types the
// commands: started with &, stopped with Ctrl-Z, then bg, fg or kill %1.
// A run in the background takes no keys and leaves the terminal's modes
// alone, so it never stops on the terminal (SIGTTOU, SIGTTIN) and runs to
// its end; a stopped run that is killed ends; fg draws the whole screen.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "emulated_bus.h"
#include "background_run.h"
#include "support/bus_log.h"
#include "support/files.h"
#include "support/run.h"
#include "support/screen_grid.h"
#include "support/shell.h"

namespace orv7::test {
namespace {

using namespace std::chrono;

// 5 ms a command: a download of the test image lasts some seconds.
const std::string slow_table = orv7_table("delay 0:4 5ms\n");
// WRITE BUFFER with nothing to send: the commit, the download's last command.
const std::string commit_cdb = "3B050000000000000000";
const std::string quick_table = emulated_table({"0:4 orv7"}, "", "bus/second.log");

class JobControl : public ::testing::Test {
protected:
    void SetUp() override {
        box.write_table(slow_table);
        make_image(box, "fw.bin");
    }

    // The download has begun sending the image (WRITE BUFFER commands).
    bool downloading() const {
        return wait_for([&] { return read_command_log(box).size() > 20; }, 20s);
    }

    // Types `command` followed by an echo of its status, and gives that
    // status ("" when none came within the limit).  The echo's words are
    // split, so that the typed line, which the terminal echoes, does not
    // hold what the command writes.
    std::string status_of(const std::string& command, seconds limit = 60s) {
        const std::size_t from = shell.output().size();
        shell.type(command + "; echo \"sta\"\"tus=$?.\"\n");
        if (!shell.wait_for("status=", from, limit)) return "";
        const std::size_t at = shell.output().find("status=", from) + 7;
        if (!shell.wait_for(".", at, 2s)) return "";
        const std::string& out = shell.output();
        return out.substr(at, out.find('.', at) - at);
    }

    // A download started in the foreground, stopped with Ctrl-Z once it
    // sends the image, the shell's prompt back; `from` is where the output
    // stood before the Ctrl-Z.
    void stop_a_download(std::size_t& from) {
        ASSERT_TRUE(shell.started());
        shell.type("\"$ORV7DL\" fw.bin /D /ID=4\n");
        ASSERT_TRUE(downloading());
        from = shell.output().size();
        shell.type("\x1a");
        ASSERT_TRUE(shell.wait_for("Stopped", from, 10s)) << shell.output();
        ASSERT_TRUE(shell.wait_for("$ ", from, 10s));
    }

    // A second run on the same device, quick, once the first is over: it
    // gets the device only when the first has let it go.
    void second_run_succeeds() {
        box.write_table(quick_table);
        EXPECT_EQ(status_of("\"$ORV7DL\" fw.bin /D /ID=4 --output=plain > second.txt 2>&1"), "0")
            << read_text(box.dir() / "second.txt");
        EXPECT_FALSE(read_command_log(box, "bus/second.log").empty());
    }

    Sandbox box;
    InteractiveShell shell{box};
};

// A run in the background with its output in a file: before, its first
// change of the terminal's modes stopped it ("Stopped (tty output)").
TEST_F(JobControl, BackgroundRunWithRedirectedOutputRunsToItsEnd) {
    ASSERT_TRUE(shell.started());
    const std::string status = status_of("\"$ORV7DL\" fw.bin /D /ID=4 > log.txt 2>&1 & wait $!");
    EXPECT_EQ(status, "0") << shell.output() << "\nlog:\n" << read_text(box.dir() / "log.txt");
    EXPECT_EQ(shell.output().find("Stopped"), std::string::npos) << shell.output();
    EXPECT_NE(read_text(box.dir() / "log.txt").find("Normal end."), std::string::npos);
    const std::vector<LoggedCommand> log = read_command_log(box);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().cdb, commit_cdb);
}

// Started with &, then brought to the foreground with fg while it runs (no
// SIGCONT): it takes the keys then, and Esc stops it.
TEST_F(JobControl, BackgroundRunBroughtToTheForegroundTakesKeys) {
    ASSERT_TRUE(shell.started());
    shell.type("\"$ORV7DL\" fw.bin /D /ID=4 > log.txt 2>&1 &\n");
    ASSERT_TRUE(downloading());
    EXPECT_FALSE(shell.in_key_mode()) << "the terminal's modes changed from the background";
    const std::size_t from = shell.output().size();
    shell.type("fg; echo \"sta\"\"tus=$?.\"\n");
    ASSERT_TRUE(wait_for([&] { return shell.in_key_mode(); }, 10s)) << "no key mode in the foreground";
    shell.type("\x1b");
    ASSERT_TRUE(shell.wait_for("status=2.", from, 20s)) << shell.output();
    EXPECT_NE(read_command_log(box).back().cdb, commit_cdb) << "Esc came after the commit";
    EXPECT_FALSE(shell.in_key_mode());
    second_run_succeeds();
}

// Ctrl-Z, then bg: the run goes on in the background and ends.  Before, it
// stopped at its exit, putting the terminal's modes back from the
// background, and kept the device until fg.
TEST_F(JobControl, StoppedThenContinuedInTheBackgroundEndsAndFreesTheDevice) {
    std::size_t from = 0;
    ASSERT_NO_FATAL_FAILURE(stop_a_download(from));
    from = shell.output().size();
    shell.type("bg\n");
    ASSERT_TRUE(shell.wait_for("&", from, 10s)) << shell.output();
    EXPECT_EQ(status_of("wait %1"), "0") << shell.output();
    EXPECT_EQ(read_command_log(box).back().cdb, commit_cdb);
    second_run_succeeds();
}

// Ctrl-Z, then kill %1 (SIGTERM, and SIGCONT after it): the run ends of the
// signal.  Before, it stayed stopped with the signal held.
TEST_F(JobControl, StoppedThenKilledEndsWithTheSignalAndFreesTheDevice) {
    std::size_t from = 0;
    ASSERT_NO_FATAL_FAILURE(stop_a_download(from));
    // Right after kill, bash may not yet have seen the job continue, and
    // its wait then answers 148 (stopped) at once: asked again until it
    // answers otherwise.  A run that stayed stopped keeps it at 148.
    EXPECT_EQ(status_of("kill %1; s=148; while [ $s = 148 ]; do wait %1 2>/dev/null; s=$?; done; (exit $s)", 20s),
              "143")
        << shell.output();
    second_run_succeeds();
}

// Ctrl-Z, then fg: the whole screen comes back, not only what changes
// afterwards (the shell wrote over it meanwhile).
TEST_F(JobControl, ForegroundAgainDrawsTheWholeScreen) {
    std::size_t from = 0;
    ASSERT_NO_FATAL_FAILURE(stop_a_download(from));
    // The screen as the run left it, before the shell wrote on the terminal.
    const std::string& all = shell.output();
    const std::string drawn = all.substr(0, all.find("^Z", from) == std::string::npos ? from : all.find("^Z", from));
    const ScreenGrid before(drawn);

    from = shell.output().size();
    shell.type("fg\n");
    // What the terminal shows from fg on, while the run goes on.
    ASSERT_TRUE(shell.wait_for("\x1b[2J", from, 10s)) << shell.output().substr(from);
    std::this_thread::sleep_for(300ms);
    const ScreenGrid after(shell.output().substr(from));
    // The running addresses (columns 1-10 of rows 1 and 4) move on; every
    // other cell is as it was, in its colour.
    int rows_drawn = 0;
    for (int row = 1; row <= ScreenGrid::rows; ++row) {
        const std::string text = before.row_text(row);
        if (text.find_first_not_of(' ') == std::string::npos) continue;
        ++rows_drawn;
        const int from_column = row == 1 || row == 4 ? 11 : 1;
        EXPECT_EQ(after.text_at(from_column, row, std::size_t(81 - from_column)),
                  before.text_at(from_column, row, std::size_t(81 - from_column)))
            << "row " << row << "\nbefore:\n" << before.dump() << "\nafter:\n" << after.dump();
        if (from_column > 1) {
            EXPECT_EQ(after.text_at(1, row, 1), "[") << after.dump();
            EXPECT_EQ(after.text_at(10, row, 1), "]") << after.dump();
        }
        for (int column = 1; column <= ScreenGrid::columns; ++column)
            EXPECT_EQ(after.colour_at(column, row), before.colour_at(column, row)) << row << ":" << column;
    }
    EXPECT_GT(rows_drawn, 5) << before.dump();
    shell.type("\x1b");
    EXPECT_TRUE(shell.wait_for("$ ", from + 3, 20s));
}

}  // namespace
}  // namespace orv7::test
