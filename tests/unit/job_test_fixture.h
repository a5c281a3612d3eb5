// The fresh program working in its scratch folder, with the default file
// names, for the tests of the writers, the revision report and the jobs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "state/records.h"
#include "state/settings.h"
#include "support/files.h"
#include "support/fresh_program.h"

namespace orv7::test {

class ScratchProgram : public FreshProgram {
protected:
    void SetUp() override {
        FreshProgram::SetUp();
        enter_folder();
    }

    // A fresh program (in the same folder), the screen captured anew.
    void fresh() override {
        FreshProgram::fresh();
        names = state::default_names();
    }

    // Runs f and returns the exit status it ended with, or -1 when it returned.
    int status_of(const std::function<void()>& f) { return end_of(f).status; }

    // What was written after each cursor placement at (column, row), in order.
    std::vector<std::string> texts_at(int column, int row) {
        const std::string s = screen();
        char seq[16];
        std::snprintf(seq, sizeof seq, "\x1b[%02d;%02dH", row, column);
        std::vector<std::string> found;
        for (std::size_t p = s.find(seq); p != std::string::npos; p = s.find(seq, p + 1)) {
            const std::size_t start = p + std::strlen(seq);
            const std::size_t end = s.find('\x1b', start);
            found.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
        }
        return found;
    }
    // The last text written at (column, row), or "" when none was.
    std::string last_text_at(int column, int row) {
        auto all = texts_at(column, row);
        return all.empty() ? std::string() : all.back();
    }
};

// Word sum of big-endian 16-bit words, independent of the program's own.
inline uint32_t words(const uint8_t* p, std::size_t n) {
    uint32_t s = 0;
    for (std::size_t i = 0; i + 1 < n; i += 2) s += uint32_t(p[i]) << 8 | p[i + 1];
    return s;
}

}  // namespace orv7::test
