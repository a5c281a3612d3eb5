// The program's Linux options: words that begin with "-" (but "-" alone),
// wherever they stand, up to a "--" that ends them; an unknown one is
// refused, never taken for a file name.  An option that takes a
// value takes it after "=" or as the next word.  The switch parser never
// sees them and they are never file names.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/screen.h"

namespace orv7::driver {

struct LinuxOptions {
    bool help = false;
    bool version = false;
    std::optional<platform::OutputMode> output;   // --output=, the last one given
    bool keys_from_stdin = false;                 // --keys=stdin
    bool verify = false;                          // --verify
    bool list = false;                            // --list: probe the table's targets
    bool inspect = false;                         // --inspect: judge files, no table, no device
    bool udev_rules = false;                      // --udev-rules: the sg targets' udev rules
    std::optional<std::string> table;             // --table=FILE: the manager table to use
    std::optional<std::string> record;            // --record=FILE: the file the record is appended to
    // The standard error line for the first word not understood; empty when
    // every option was understood.
    std::string refusal;
};

// Whether a word, standing before any "--", is an option.
bool is_linux_option(const std::string& word);

// Reads the options among the words (other words are passed over).
LinuxOptions read_linux_options(const std::vector<std::string>& words);
// The words without the options, their values and the "--": switches and
// file names, in their order.
std::vector<std::string> without_linux_options(const std::vector<std::string>& words);

// The screen when standard output is a terminal of at least 80 x 25 (one
// that does not know its size counts as large enough) whose `term` (TERM)
// is set and not "dumb", or when asked for; plain output otherwise.  `note` is the standard error line that says why
// a terminal gets plain output, or empty.
struct ModeChoice {
    platform::OutputMode mode;
    std::string note;
};
ModeChoice choose_output_mode(std::optional<platform::OutputMode> asked, bool terminal, int columns, int rows,
                              const char* term);

// The texts of --help and --version.
std::string help_text();
std::string version_text();

}  // namespace orv7::driver
