// A fresh program in a scratch folder, with the screen captured, for the
// tests of the writers, the revision report and the jobs.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "driver/program.h"
#include "state/records.h"
#include "state/settings.h"
#include "platform/process_end.h"
#include "platform/screen.h"

namespace orv7::test {

class ScratchProgram : public ::testing::Test {
protected:
    void SetUp() override {
        fresh();
        old_dir = std::filesystem::current_path();
        char templ[] = "/tmp/orv7-unit-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
        std::filesystem::current_path(dir);
    }
    void TearDown() override {
        state::reset_program();
        platform::screen().capture(nullptr);
        std::filesystem::current_path(old_dir);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // A fresh program (in the same folder), the screen captured anew.
    virtual void fresh() {
        state::reset_program();
        state::set_default_names();
        screen_bytes.clear();
        platform::screen().capture(&screen_bytes);
    }

    // Runs f and returns the exit status it ended with, or -1 when it returned.
    int status_of(const std::function<void()>& f) {
        try {
            f();
        } catch (const platform::ProcessEnd& end) {
            driver::after_end_line(end);
            return end.status;
        }
        return -1;
    }

    std::string screen() {
        platform::screen().flush();
        return screen_bytes;
    }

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

    static std::vector<uint8_t> read_bytes(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static std::string read_text(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static void write_bytes(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
        std::ofstream out(p, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }

    std::string screen_bytes;
    std::filesystem::path dir;
    std::filesystem::path old_dir;
};

// Word sum of big-endian 16-bit words, independent of the program's own.
inline uint32_t words(const uint8_t* p, std::size_t n) {
    uint32_t s = 0;
    for (std::size_t i = 0; i + 1 < n; i += 2) s += uint32_t(p[i]) << 8 | p[i + 1];
    return s;
}

}  // namespace orv7::test
