// Ending the process: the end routine, the usage screen and the Esc key
// throw ProcessEnd; only main() catches it.
#pragma once

#include <string>
#include <utility>

namespace orv7::platform {

constexpr int exit_normal = 0;
constexpr int exit_failure = 1;
constexpr int exit_escape = 2;
constexpr int exit_no_memory = 99;
// Ended by signal N: the shell's status of a process that died of it.
constexpr int exit_status_of_signal(int signal_number) { return 128 + signal_number; }

struct ProcessEnd {
    int status;
    int message = -1;   // the end routine's message code, when it ended the run
    std::string tag;    // the end line's tag or name before the message ("[main]", a file name)
};

[[noreturn]] inline void end_process(int status, int message = -1, std::string tag = {}) {
    throw ProcessEnd{status, message, std::move(tag)};
}

}  // namespace orv7::platform
