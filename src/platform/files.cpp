#include "platform/files.h"

namespace orv7::platform {

bool is_switch_word(std::string_view word) {
    return !word.empty() && word[0] == '/' && (word.size() <= 3 || word.find('/', 3) == std::string_view::npos);
}

bool usable_name(const std::string& name) { return !name.empty() && !is_switch_word(name); }

}  // namespace orv7::platform
