// Files as the jobs use them.  Every read and write result is checked.
//
// The program often runs as root in folders that others can write, so no
// name it writes may let another user steer the write: it never resolves a
// symbolic link itself, follows one only where the system's protected-link
// rule would (whatever that setting says), and writes regular files only.
//
// A word that begins with "/" is a switch word, never a path, unless it
// holds another "/" after its third character (/srv/fw/ORV7.B06): opening
// or creating a switch word fails without touching the file system.  Outputs replace
// their final name only when the job completes (ReplacementFile); an output
// that is not committed leaves any earlier file of that name as it was.
#pragma once

#include <string>
#include <string_view>

#include "platform/append_file.h"
#include "platform/final_name.h"
#include "platform/input_file.h"
#include "platform/output_file.h"
#include "platform/replacement_file.h"
#include "platform/temporaries.h"

namespace orv7::platform {

// Whether a command-line word is a switch (/D, /ID=4, /D/ID=4) rather than
// a name; an absolute path holds a "/" after its third character.
bool is_switch_word(std::string_view word);

// A name the program may open: not empty and not a switch word.
bool usable_name(const std::string& name);

}  // namespace orv7::platform
