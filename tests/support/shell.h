// An interactive bash with job control in a pseudo-terminal, for the tests
// of runs in the background, Ctrl-Z, bg, fg and kill %1 as an operator
// types them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "support/run.h"

namespace orv7::test {

class InteractiveShell {
public:
    // bash -i (no rc files, no line editing: the terminal's own line mode
    // and echo) in an 80 x 25 pseudo-terminal whose controlling process it
    // is, in the sandbox's folder, LC_ALL=C, the program's path in $ORV7DL.
    explicit InteractiveShell(const Sandbox& box);
    // Hangs the terminal up (the shell sends SIGHUP to its jobs), then kills
    // what is left of the shell.
    ~InteractiveShell();
    InteractiveShell(const InteractiveShell&) = delete;
    InteractiveShell& operator=(const InteractiveShell&) = delete;

    bool started() const { return shell_ > 0; }
    // Bytes as typed on the keyboard ("\x1a" is Ctrl-Z).
    void type(std::string_view keys);
    // Everything the terminal has shown so far.
    const std::string& output();
    // Waits until the output from `from` on holds `text`; false when `limit`
    // passes first.
    bool wait_for(std::string_view text, std::size_t from = 0,
                  std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Whether the terminal is in a run's key mode (no ICANON, no ECHO).
    bool in_key_mode() const;
    // The terminal's foreground process group.
    pid_t foreground_group() const;
    pid_t shell() const { return shell_; }

private:
    void drain();

    pid_t shell_ = -1;
    int master_ = -1;
    std::string output_;
};

}  // namespace orv7::test
