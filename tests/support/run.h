// Runs the built orv7dl in a fresh temporary folder, on pipes or in a
// pseudo-terminal, and collects what it wrote and how it ended.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orv7::test {

struct RunResult {
    int status = -1;                 // exit status; 128 + signal when killed by a signal
    std::string out;                 // standard output (in a pty: everything from the master)
    std::string err;                 // standard error (empty in a pty)
    bool timed_out = false;          // killed after the timeout
    bool terminal_restored = true;   // pty only: ICANON and ECHO set again after the exit
    int signal = 0;                  // the signal that ended it, 0 for a normal exit
};

// The pseudo-terminal of Sandbox::run_in_pty: its size and the TERM the
// program is given (nullptr: none), whatever the tests' own environment has.
struct TerminalSize {
    unsigned short columns = 80;
    unsigned short rows = 25;
    const char* term = "xterm";
};

class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    // Relative to dir(); creates sub-folders as needed.
    void write(const std::string& name, std::string_view bytes) const;
    // The whole file; a missing file fails the test (and gives "").
    std::string read(const std::string& name) const;
    bool exists(const std::string& name) const;
    // Writes dir()/scsimgr.conf.
    void write_table(std::string_view table_text) const;

    // Runs orv7dl (ORV7DL_PATH) with the working folder dir(), standard input
    // from `input` through a pipe closed after writing, LC_ALL=locale, and
    // kills its process group after `timeout`.  With ORV7_TEST_VALGRIND set
    // in the environment the program runs under valgrind's memcheck, and any
    // error it reports fails the calling test.
    // The words get "--output=screen --keys=stdin" after them: the screen's
    // bytes, with keys from the input, as on a terminal.
    RunResult run(const std::vector<std::string>& args, std::string_view input = {},
                  const std::string& locale = "C",
                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
    // The same with the words exactly as given: the program chooses its
    // output mode and key source itself, as in a script.
    RunResult run_as_is(const std::vector<std::string>& args, std::string_view input = {},
                        const std::string& locale = "C",
                        std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
    // A bash script run the same way, with the program's path in $ORV7DL
    // (never under valgrind).
    RunResult run_script(const std::string& script, std::string_view input = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

    // The same in a pseudo-terminal (80 x 25 unless told): each key's bytes
    // are typed at its time after the start (keys due after the exit are
    // dropped).  The words are passed exactly as given.  terminal_restored
    // tells whether the terminal had ICANON and ECHO again after the program
    // ended.
    struct Key {
        std::chrono::milliseconds at;
        std::string bytes;
    };
    RunResult run_in_pty(const std::vector<std::string>& args, const std::vector<Key>& keys,
                         const std::string& locale = "C",
                         std::chrono::milliseconds timeout = std::chrono::seconds(60),
                         TerminalSize size = {}) const;

private:
    struct Command;
    RunResult run_on_pipes(const Command& command, std::string_view input,
                           std::chrono::milliseconds timeout) const;

    std::filesystem::path dir_;
};

}  // namespace orv7::test
