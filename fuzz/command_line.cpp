// The option parser on whole command lines: the words (separated by NUL
// bytes, as they lie in memory) lose their Linux options and go through the
// parser in order, as main hands them over; the first that ends the run
// ends it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/linux_options.h"
#include "driver/options.h"
#include "state/settings.h"
#include "harness.h"
#include "settings_check.h"

using namespace orv7;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::fresh_program();
    std::vector<std::string> words;
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (std::size_t at = 0; at <= text.size() && words.size() < 256;) {
        std::size_t end = text.find('\0', at);
        if (end == std::string::npos) end = text.size();
        words.push_back(text.substr(at, end - at));
        at = end + 1;
    }

    // The Linux options are read first; a refusal is one line.
    const driver::LinuxOptions options = driver::read_linux_options(words);
    if (options.refusal.find('\n') != std::string::npos) fuzz::violated("a refusal of more than one line");
    // After "--" every word is a name, one that looks like an option too.
    const bool options_ended = std::find(words.begin(), words.end(), "--") != words.end();
    words = driver::without_linux_options(words);
    if (!options_ended)
        for (const std::string& word : words)
            if (driver::is_linux_option(word)) fuzz::violated("a Linux option left among the words");

    const int code = fuzz::run_to_end([&] {
        for (std::string& word : words) driver::option(fuzz::program().settings, word);
    }).message;
    switch (code) {
    case -1: case 5: case 6: case 16: case 23: break;
    default: fuzz::violated("the option parser ended with a code it does not give");
    }
    fuzz::check_settings(fuzz::program().settings);
    // What main does next with the words.
    if (code == -1) fuzz::program().names = state::default_names();
    return 0;
}
