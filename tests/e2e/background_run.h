// Runs of the program beside the test's own work: one run in the
// background while the test starts another, changes an input or watches
// the command log.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/run.h"

namespace orv7::test {

// A run on a thread of its own; wait() gives its result.
class BackgroundRun {
public:
    BackgroundRun(const Sandbox& sb, std::vector<std::string> args,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60))
        : thread_([this, &sb, args = std::move(args), timeout] { result_ = sb.run(args, {}, "C", timeout); }) {}
    BackgroundRun(const BackgroundRun&) = delete;
    BackgroundRun& operator=(const BackgroundRun&) = delete;
    ~BackgroundRun() {
        if (thread_.joinable()) thread_.join();
    }
    const RunResult& wait() {
        if (thread_.joinable()) thread_.join();
        return result_;
    }

private:
    RunResult result_;   // before the thread, which writes it
    std::thread thread_;
};

// Waits until `ready` holds, looking every 5 ms; false when `limit` passes first.
inline bool wait_for(const std::function<bool()>& ready,
                     std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Whether the command log holds a command with this CDB start ("0:5 2A"),
// read as text: a run may be appending to it meanwhile.
inline bool log_shows(const Sandbox& sb, const std::string& start, const std::string& log = "bus/commands.log") {
    const std::string text = read_text(sb.dir() / log);
    return text.starts_with(start) || text.find("\n" + start) != std::string::npos;
}

}  // namespace orv7::test
