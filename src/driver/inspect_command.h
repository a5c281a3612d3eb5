// --inspect FILE...: what each file is and which jobs take it, without a
// manager table or a device.
#pragma once

#include <string>
#include <vector>

namespace orv7::driver {

// `words` are the command line's words without the Linux options: file
// names, and switches that change what the jobs judge.  Writes the report
// (plain lines, or JSON) on standard output; the exit status: 0 when some
// job takes every file, else 1.  A refused switch ends the run as always.
int run_inspect(std::vector<std::string> words, bool json);

}  // namespace orv7::driver
