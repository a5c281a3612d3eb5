// The option parser: one call per command-line word.
#pragma once

#include <string>

namespace orv7::driver {

// A word that begins with "/" is a switch: it is upper-cased in place and
// applied to the run settings.  Other words have no effect.  May end the run
// with codes 5, 6, 16 or 23.
void option(std::string& word);

// Whether a command-line word is a switch, and so never a file name.
inline bool is_switch(const std::string& word) { return !word.empty() && word[0] == '/'; }

}  // namespace orv7::driver
