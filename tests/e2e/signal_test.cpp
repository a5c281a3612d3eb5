// SIGINT, SIGTERM and SIGHUP in the middle of a job: the terminal is put
// back, temporary outputs are removed, earlier outputs stay as they were,
// and the program exits with 130, also when a second signal follows at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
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
    struct termios modes {};
    if (slave >= 0 && tcgetattr(slave, &modes) == 0)
        result.restored = (modes.c_lflag & ICANON) && (modes.c_lflag & ECHO);
    if (slave >= 0) close(slave);
    close(master);
    return result;
}

class Signals : public ::testing::TestWithParam<std::vector<int>> {};

TEST_P(Signals, DuringAnUploadRestoreRemoveAndExit130) {
    Sandbox box;
    // 10 ms a command: the upload of 120 blocks takes over a second.
    box.write_table("adapter 0 emulated bus\ntarget 0:4 orv7\ndelay 0:4 10ms\nlog 0 bus/commands.log\n");
    make_image(box, "fw.bin");
    box.write("bus/orv7-4.mem", box.read("fw.bin").substr(64));
    box.write("out.s28", "old S-records\r\n");
    box.write("out.bin", "old binary");
    const Interrupted r = run_and_signal(box, {"out.s28", "out.bin", "/U", "/NA", "/ID=4", "/FB", "/STEP=10"},
                                         GetParam(), 400ms);
    EXPECT_EQ(r.status, 130);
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
                                           std::vector<int>{SIGHUP}, std::vector<int>{SIGINT, SIGTERM},
                                           std::vector<int>{SIGHUP, SIGHUP, SIGINT}));

}  // namespace
}  // namespace orv7::test
