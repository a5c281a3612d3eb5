// Shared pieces of the end-to-end tests of upload, disk read, disk write
// and vector load: images, the command log, the screen's end line.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/bus_log.h"
#include "support/files.h"
#include "support/run.h"
#include "support/screen_grid.h"

namespace orv7::test {

inline std::string bytes_of(const std::vector<uint8_t>& v) { return {v.begin(), v.end()}; }
inline std::vector<uint8_t> vector_of(const std::string& s) { return {s.begin(), s.end()}; }

// Word sum of big-endian 16-bit words.
inline uint32_t words(const std::string& s, std::size_t from = 0, std::size_t n = std::string::npos) {
    n = std::min(n, s.size() - from);
    uint32_t sum = 0;
    for (std::size_t i = from; i + 1 < from + n; i += 2)
        sum += uint32_t(uint8_t(s[i])) << 8 | uint8_t(s[i + 1]);
    return sum;
}

// Firmware bytes whose ODC part (up to odc_offset) and whole sum to 0
// modulo 0x10000, as an upload leaves them.
inline std::string balanced_firmware(std::size_t length, std::size_t odc_offset, uint32_t seed) {
    std::string image(length, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : image) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x);
    }
    auto balance = [&](std::size_t end) {
        image[end - 2] = image[end - 1] = 0;
        const uint16_t fix = uint16_t(0u - words(image, 0, end));
        image[end - 2] = char(fix >> 8);
        image[end - 1] = char(fix);
    };
    if (odc_offset > 0 && odc_offset < length) balance(odc_offset);
    balance(length);
    return image;
}

// A binary download file: a header the disk write accepts, then the firmware.
inline std::string download_file(const std::string& firmware) {
    std::string header = "DOWNLOAD1995.01.01 00/0001";
    header += std::string("\x00\x40\x07\x80\x00", 5);
    header += " M7406           " + std::string(16, ' ');
    return header + firmware;
}

inline std::vector<LoggedCommand> commands(const Sandbox& sb, const std::string& name = "bus/commands.log") {
    return read_command_log(sb, name);
}

inline std::vector<LoggedCommand> with_opcode(const std::vector<LoggedCommand>& all, uint8_t opcode) {
    std::vector<LoggedCommand> out;
    for (const auto& c : all)
        if (c.opcode() == opcode) out.push_back(c);
    return out;
}

// Row 20 as the end routine leaves it.
inline std::string end_line(const RunResult& r) { return ScreenGrid(r.out).row_text(20); }

inline std::vector<std::string> hidden_files(const Sandbox& sb) { return hidden_files(sb.dir()); }

inline unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

constexpr uint8_t op_test_unit_ready = 0x00;
constexpr uint8_t op_read_capacity = 0x25;
constexpr uint8_t op_read10 = 0x28;
constexpr uint8_t op_write10 = 0x2A;
constexpr uint8_t op_write_buffer = 0x3B;
constexpr uint8_t op_read_memory = 0xF1;

}  // namespace orv7::test
