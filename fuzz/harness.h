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

#include "hosts/manager_table.h"
#include "support/run_to_end.h"
#include "support/test_run.h"

namespace orv7::fuzz {

// The harness defines LLVMFuzzerInitialize for every target.  Once per
// process it puts /dev/null on standard input (no key is ever pressed),
// sends screen output into memory and makes a private working folder (on
// /dev/shm when there is one) the current folder, removed at exit.  The
// fuzzer's own paths on the command line are made absolute first, and
// findings go to the folder it was started in unless -artifact_prefix says
// otherwise.

// The working folder.
const std::filesystem::path& work_dir();

// The program's run for the current input (settings, names, image buffer,
// manager access, and the records, panel and engine built on first use).
test::TestRun& program();

// A fresh program: a new run at its defaults, no manager, the screen
// capture emptied, the working folder emptied.
void fresh_program();

// Writes a file (relative to the working folder).
void write_file(const std::string& name, std::string_view bytes);

// The manager table for `text`, read once per process and kept.  Its files
// live in the working folder.
const hosts::ManagerTable& table_once(std::string_view text);
// A manager built from that table becomes the run's manager.
void use_manager(const hosts::ManagerTable& table);

// Runs `f` as the driver runs a job: an end of the run through the end
// routine is the normal outcome, and the failure report follows it.  The
// message code tells how it ended (-1: the routine returned, or ended with
// no message).
using test::Ended;
template <class F>
Ended run_to_end(F&& f) {
    return program().end_of(std::forward<F>(f));
}

// A finding the sanitizers cannot see (a broken invariant): reports it and
// aborts, which libFuzzer records as a crash.
[[noreturn]] void violated(const char* what);

}  // namespace orv7::fuzz
