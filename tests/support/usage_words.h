// Words that choose no job, and the status the usage screen then ends with:
// 0 when the usage was asked for (no words, /? alone), 1 when the words
// chose no job (a mistyped job is no success).
#pragma once

#include <string>
#include <vector>

namespace orv7::test {

struct UsageWords {
    std::vector<std::string> words;
    int status;
};

}  // namespace orv7::test
