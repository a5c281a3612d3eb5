// What every fuzz target shares: a fresh program per input, screen output
// kept in memory, a private working folder, an emulated bus in it.
//
// An input may end the run only the way the program ends a run: through the
// end routine (platform::ProcessEnd).  Any other exception, a crash or a
// sanitizer report is a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/process_end.h"
#include "hosts/manager_table.h"

namespace orv7::fuzz {

// Once per process, from LLVMFuzzerInitialize: standard input from
// /dev/null (no key is ever pressed), screen output into memory, a private
// working folder (on /dev/shm when there is one) that becomes the current
// folder and is removed at exit.  The fuzzer's own paths on the command line
// are made absolute first, and findings go to the folder it was started in
// unless -artifact_prefix says otherwise.
void start(int* argc, char*** argv);

const std::filesystem::path& work_dir();

// A fresh program: every program-wide record reset, no manager, the screen
// capture emptied, the working folder emptied.
void fresh_program();

// Writes a file (relative to the working folder).
void write_file(const std::string& name, std::string_view bytes);

// The manager table for `text`, read once per process and kept.  Its files
// live in the working folder.
const hosts::ManagerTable& table_once(std::string_view text);
// A manager built from that table becomes the program's manager.
void use_manager(const hosts::ManagerTable& table);

// Runs `f`; an end of the run through the end routine is the normal outcome.
// Returns the message code (-1: the routine returned).
template <class F>
int run_to_end(F&& f) {
    try {
        f();
    } catch (const platform::ProcessEnd& end) {
        return end.message;
    }
    return -1;
}

// A finding the sanitizers cannot see (a broken invariant): reports it and
// aborts, which libFuzzer records as a crash.
[[noreturn]] void violated(const char* what);

}  // namespace orv7::fuzz
