// A name as the screen and the reason lines show it.  Pure: the host
// adapters name devices and table words with it as the console does with
// files, so both halves of the program show a name the same way.
#pragma once

#include <string>
#include <string_view>

namespace orv7::platform {

// The name's control characters (C0, DEL, and C1 written as UTF-8) become
// "?", so that a name cannot drive the terminal.  The files themselves use
// the real name.
std::string shown_name(std::string_view name);

}  // namespace orv7::platform
