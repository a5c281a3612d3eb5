// SIGINT, SIGTERM, SIGHUP and SIGQUIT in the middle of a job: the terminal
// is put back, temporary outputs are removed, earlier outputs stay as they
// were, and the program dies of the signal it got first (a shell sees
// 128 + N and stops its loop), also when more signals follow at once.
// Ctrl-Z hands the terminal back for the stop and takes it again after.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/bus_log.h"
#include "support/files.h"
#include "support/run.h"

namespace orv7::test {
namespace {

using namespace std::chrono;

struct Interrupted {
    int status = -1;          // exit status, or 128 + signal when killed by one
    int signal = 0;           // the signal it died of, 0 for an exit
    bool restored = false;    // ICANON and ECHO set again afterwards
    std::string out;
};

// Runs the program in a pseudo-terminal and sends `signals` (back to back)
// once it has run for `after`.
Interrupted run_and_signal(const Sandbox& box, const std::vector<std::string>& words,
                           const std::vector<int>& signals, milliseconds after) {
    Interrupted result;
    int master = -1;
    struct winsize size {25, 80, 0, 0};
    const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid == 0) {
        if (chdir(box.dir().c_str()) != 0) _exit(127);
        // SIGQUIT's default writes a core file; none is wanted here.
        struct rlimit no_core {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        setenv("LC_ALL", "C", 1);
        std::vector<char*> argv{const_cast<char*>(ORV7DL_PATH)};
        for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
        argv.push_back(nullptr);
        execv(ORV7DL_PATH, argv.data());
        _exit(127);
    }
    if (pid < 0) {
        ADD_FAILURE() << "forkpty: " << std::strerror(errno);
        return result;
    }
    // Our own handle on the terminal, to read its modes after the exit.
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    fcntl(master, F_SETFL, O_NONBLOCK);
    auto drain = [&] {
        char buffer[4096];
        ssize_t n;
        while ((n = read(master, buffer, sizeof buffer)) > 0) result.out.append(buffer, std::size_t(n));
    };
    const auto start = steady_clock::now();
    while (steady_clock::now() - start < after) {
        drain();
        std::this_thread::sleep_for(5ms);
    }
    for (int sig : signals) kill(pid, sig);
    int status = 0;
    const auto deadline = steady_clock::now() + 20s;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        drain();
        if (steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "the program did not end after the signal";
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    drain();
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    struct termios modes {};
    if (slave >= 0 && tcgetattr(slave, &modes) == 0)
        result.restored = (modes.c_lflag & ICANON) && (modes.c_lflag & ECHO);
    if (slave >= 0) close(slave);
    close(master);
    return result;
}

class Signals : public ::testing::TestWithParam<std::vector<int>> {};

TEST_P(Signals, DuringAnUploadRestoreRemoveAndDieOfTheFirstSignal) {
    Sandbox box;
    // 10 ms a command: the upload of 120 blocks takes over a second.
    box.write_table("adapter 0 emulated bus\ntarget 0:4 orv7\ndelay 0:4 10ms\nlog 0 bus/commands.log\n");
    make_image(box, "fw.bin");
    box.write("bus/orv7-4.mem", box.read("fw.bin").substr(64));
    box.write("out.s28", "old S-records\r\n");
    box.write("out.bin", "old binary");
    const Interrupted r = run_and_signal(box, {"out.s28", "out.bin", "/U", "/NA", "/ID=4", "/FB", "/STEP=10"},
                                         GetParam(), 400ms);
    const int first = GetParam().front();
    EXPECT_EQ(r.signal, first);
    EXPECT_EQ(r.status, 128 + first);
    EXPECT_TRUE(r.restored);
    EXPECT_EQ(box.read("out.s28"), "old S-records\r\n");
    EXPECT_EQ(box.read("out.bin"), "old binary");
    EXPECT_TRUE(hidden_files(box.dir()).empty()) << hidden_files(box.dir()).front();
    // It was stopped in the middle: some blocks were read, not all.
    const std::size_t reads = read_command_log(box).size();
    EXPECT_GT(reads, 5u);
    EXPECT_LT(reads, 100u);
}

INSTANTIATE_TEST_SUITE_P(OneOrTwo, Signals,
                         ::testing::Values(std::vector<int>{SIGINT}, std::vector<int>{SIGTERM},
                                           std::vector<int>{SIGHUP}, std::vector<int>{SIGQUIT},
                                           std::vector<int>{SIGINT, SIGTERM},
                                           std::vector<int>{SIGHUP, SIGHUP, SIGINT},
                                           std::vector<int>{SIGQUIT, SIGTERM}));

// The process's state letter from /proc ('T' when stopped), or 0.
char state_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

bool key_mode(int slave) {
    struct termios modes {};
    return tcgetattr(slave, &modes) == 0 && !(modes.c_lflag & ICANON) && !(modes.c_lflag & ECHO);
}

template <typename Condition>
bool within(milliseconds limit, Condition condition) {
    const auto end = steady_clock::now() + limit;
    while (steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

// Ctrl-Z as a shell with job control sends it: the program runs as the
// foreground process group of its terminal, under a parent in the same
// session (so that the stop is not discarded as for an orphaned group).
TEST(Stop, CtrlZHandsTheTerminalBackAndContinueTakesItAgain) {
    Sandbox box;
    box.write_table("adapter 0 emulated bus\ntarget 0:4 orv7\ndelay 0:4 10ms\nlog 0 bus/commands.log\n");
    make_image(box, "fw.bin");
    box.write("bus/orv7-4.mem", box.read("fw.bin").substr(64));
    box.write("out.s28", "old S-records\r\n");
    int master = -1;
    struct winsize size {25, 80, 0, 0};
    const pid_t leader = forkpty(&master, nullptr, nullptr, &size);
    if (leader == 0) {
        const pid_t job = fork();
        if (job == 0) {
            signal(SIGTTOU, SIG_IGN);
            setpgid(0, 0);
            tcsetpgrp(STDIN_FILENO, getpid());
            signal(SIGTTOU, SIG_DFL);
            if (chdir(box.dir().c_str()) != 0) _exit(127);
            setenv("LC_ALL", "C", 1);
            execl(ORV7DL_PATH, ORV7DL_PATH, "out.s28", "/U", "/NA", "/ID=4", "/STEP=10", static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        while (waitpid(job, &status, 0) < 0 && errno == EINTR) {
        }
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    ASSERT_GT(leader, 0) << std::strerror(errno);
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    fcntl(master, F_SETFL, O_NONBLOCK);
    std::string out;
    auto drain = [&] {
        char buffer[4096];
        ssize_t n;
        while ((n = read(master, buffer, sizeof buffer)) > 0) out.append(buffer, std::size_t(n));
    };
    pid_t job = 0;
    // The job is in key mode once it runs.
    ASSERT_TRUE(within(5s, [&] {
        drain();
        job = tcgetpgrp(master);
        return job > 0 && job != leader && key_mode(slave);
    }));
    std::this_thread::sleep_for(200ms);

    kill(job, SIGTSTP);
    ASSERT_TRUE(within(5s, [&] { return state_of(job) == 'T'; })) << "the job did not stop";
    struct termios stopped {};
    ASSERT_EQ(tcgetattr(slave, &stopped), 0);
    EXPECT_TRUE((stopped.c_lflag & ICANON) && (stopped.c_lflag & ECHO)) << "terminal left in key mode while stopped";

    kill(job, SIGCONT);
    EXPECT_TRUE(within(5s, [&] { return key_mode(slave); })) << "key mode not taken again after the stop";
    // Esc still works: the run ends as the operator asked.
    drain();
    ASSERT_EQ(write(master, "\x1b", 1), 1);
    int status = 0;
    const bool ended = within(20s, [&] {
        drain();
        return waitpid(leader, &status, WNOHANG) == leader;
    });
    if (!ended) {
        kill(job, SIGKILL);
        kill(leader, SIGKILL);
        waitpid(leader, &status, 0);
    }
    ASSERT_TRUE(ended) << "the program did not end after Esc";
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    struct termios after {};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_TRUE((after.c_lflag & ICANON) && (after.c_lflag & ECHO));
    EXPECT_EQ(box.read("out.s28"), "old S-records\r\n");
    EXPECT_TRUE(hidden_files(box.dir()).empty());
    close(slave);
    close(master);
}

// The run record that --output=json writes when a signal ends the run
// carries the status the shell sees.
TEST(SignalRecord, StatusIs128PlusTheSignal) {
    for (int sig : {SIGTERM, SIGQUIT}) {
        SCOPED_TRACE(sig);
        Sandbox box;
        box.write_table("adapter 0 emulated bus\ntarget 0:4 orv7\ndelay 0:4 10ms\n");
        make_image(box, "fw.bin");
        box.write("bus/orv7-4.mem", box.read("fw.bin").substr(64));
        const RunResult r = box.run_script("ulimit -c 0; \"$ORV7DL\" out.s28 /U /NA /ID=4 /STEP=10 --output=json & pid=$!; "
                                           "sleep 0.6; kill -" + std::to_string(sig) + " $pid; wait $pid; echo \"exit=$?\"");
        const std::size_t at = r.out.find("\"status\":");
        ASSERT_NE(at, std::string::npos) << r.out;
        EXPECT_EQ(std::stoi(r.out.substr(at + 9)), 128 + sig) << r.out;
        EXPECT_NE(r.out.find("exit=" + std::to_string(128 + sig)), std::string::npos) << r.out;
        EXPECT_FALSE(box.exists("out.s28"));
    }
}


// Plain mode says why the run ended: its last line names the signal, written
// by the signal's handler itself.  The screen and the run record stay as
// they were.
TEST(SignalLine, PlainOutputEndsWithTheSignalsNumberAndName) {
    struct Case {
        int sig;
        const char* mode;
        const char* last_line;   // nullptr: no such line anywhere
    };
    const Case cases[] = {
        {SIGTERM, "plain", "ended by signal 15 (SIGTERM)"}, {SIGINT, "plain", "ended by signal 2 (SIGINT)"},
        {SIGHUP, "plain", "ended by signal 1 (SIGHUP)"},    {SIGQUIT, "plain", "ended by signal 3 (SIGQUIT)"},
        {SIGTERM, "screen", nullptr},                      {SIGTERM, "json", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.sig));
        Sandbox box;
        box.write_table("adapter 0 emulated bus\ntarget 0:4 orv7\ndelay 0:4 10ms\nlog 0 bus/commands.log\n");
        make_image(box, "fw.bin");
        box.write("bus/orv7-4.mem", box.read("fw.bin").substr(64));
        // The signal comes once the job has sent its first commands.
        const RunResult r = box.run_script(
            "ulimit -c 0; \"$ORV7DL\" out.s28 /U /NA /ID=4 /STEP=10 --output=" + std::string(c.mode) +
            " > out.txt 2> err.txt & pid=$!; while [ ! -s bus/commands.log ]; do sleep 0.01; done; kill -" +
            std::to_string(c.sig) + " $pid; wait $pid; echo \"exit=$?\"");
        EXPECT_NE(r.out.find("exit=" + std::to_string(128 + c.sig)), std::string::npos) << r.out;
        const std::string out = box.read("out.txt");
        if (c.last_line) {
            ASSERT_FALSE(out.empty());
            EXPECT_EQ(out.back(), '\n');
            const std::size_t start = out.rfind('\n', out.size() - 2);
            EXPECT_EQ(out.substr(start == std::string::npos ? 0 : start + 1), std::string(c.last_line) + "\n")
                << out;
            // The lines before it are the run's own: the start line first.
            EXPECT_NE(out.find("target 0:4"), std::string::npos) << out;
        } else {
            // No plain line of its own (the run record names the signal
            // inside its message, which is no line).
            EXPECT_FALSE(out.starts_with("ended by signal")) << out;
            EXPECT_EQ(out.find("\nended by signal"), std::string::npos) << out;
        }
        EXPECT_EQ(box.read("err.txt").find("ended by signal"), std::string::npos);
    }
}

}  // namespace
}  // namespace orv7::test
