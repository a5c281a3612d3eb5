// A fresh program with a manager built from a table written into a
// temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "state/records.h"
#include "platform/screen.h"
#include "scsi/manager.h"
#include "hosts/manager_table.h"
#include "support/screen_grid.h"

namespace orv7::test {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class BusTest : public ::testing::Test {
protected:
    void SetUp() override {
        state::reset_program();
        scsi::manager.reset();
        std::string pattern = (fs::temp_directory_path() / "orv7-unit-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        platform::screen().set_utf8(false);
        platform::screen().capture(&screen_bytes);
    }
    void TearDown() override {
        scsi::manager.reset();
        platform::screen().flush();
        platform::screen().capture(nullptr);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Writes the table and sets up the manager from it.
    void use_table(const std::string& text) {
        write_text(dir / "scsimgr.conf", text);
        scsi::manager = std::make_unique<scsi::Manager>(hosts::read_manager_table(dir / "scsimgr.conf"));
    }
    // A second manager from the same table: what the next run sees.
    void restart() {
        scsi::manager.reset();
        scsi::manager = std::make_unique<scsi::Manager>(hosts::read_manager_table(dir / "scsimgr.conf"));
    }
    std::string screen() {
        platform::screen().flush();
        return screen_bytes;
    }
    std::vector<std::string> log_lines(const std::string& name = "bus/commands.log") {
        return lines_of(read_text(dir / name));
    }
    uint8_t* image() { return state::image_buffer.data(); }
    std::vector<uint8_t> head(std::size_t n) { return {image(), image() + n}; }

    fs::path dir;
    std::string screen_bytes;
};

}  // namespace orv7::test
