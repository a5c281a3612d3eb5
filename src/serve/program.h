// orv7emu: the emulated bus of a manager table served to the Linux kernel.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace orv7::serve {

// The whole program: `words` are the arguments after the program name.
// Returns the exit status.
int run_orv7emu(const std::vector<std::string>& words, std::ostream& out, std::ostream& err);

}  // namespace orv7::serve
