// The option parser on one command-line word.
#include <cstddef>
#include <cstdint>
#include <string>

#include "driver/options.h"
#include "state/settings.h"
#include "harness.h"
#include "settings_check.h"

using namespace orv7;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::fresh_program();
    // A command-line word ends at its first NUL.
    std::string word(reinterpret_cast<const char*>(data), size);
    // Without a NUL the word keeps its full size; the four bytes "/D", NUL, "x" shrink to two. An
    // empty input still goes to the parser, as an empty word.
    word.resize(word.find('\0') == std::string::npos ? word.size() : word.find('\0'));
    // Copied before the call because the parser may rewrite the word in place.
    const std::string given = word;

    const int code = fuzz::run_to_end([&] { driver::option(fuzz::program().settings, word); }).message;
    switch (code) {
    case -1: case 5: case 6: case 16: case 23: break;
    default: fuzz::violated("the option parser ended with a code it does not give");
    }
    // Reached after codes 5, 6, 16 and 23 too, so a refused word must also keep its length.
    if (word.size() != given.size()) fuzz::violated("the option parser changed the word's length");
    if (!driver::is_switch(given) && word != given) fuzz::violated("a word that is no switch was changed");
    fuzz::check_settings(fuzz::program().settings);
    return 0;
}
