// Ending the process: the end routine, the usage screen and the Esc key
// throw ProcessEnd; only main() catches it.
#pragma once

namespace orv7::platform {

constexpr int exit_normal = 0;
constexpr int exit_failure = 1;
constexpr int exit_escape = 2;
constexpr int exit_no_memory = 99;
constexpr int exit_signal = 130;

struct ProcessEnd {
    int status;
    int message = -1;   // the end routine's message code, when it ended the run
};

[[noreturn]] inline void end_process(int status, int message = -1) {
    throw ProcessEnd{status, message};
}

}  // namespace orv7::platform
