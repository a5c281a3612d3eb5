/*
 * Prepares what a run in a sandbox works on and reads back what it left there. Log lines become
 * records that can be picked out by opcode, and the hex of a chosen CDB can then be split into its
 * fields. No state is kept between calls.
 */
#include "support/bus_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace orv7::test {

std::vector<LoggedCommand> read_command_log(const Sandbox& box, const std::string& name) {
    std::vector<LoggedCommand> log;
    std::ifstream in(box.dir() / name);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        // Fresh for each line, so a field that a short line lacks stays empty or 0.
        LoggedCommand c;
        words >> c.target >> c.cdb >> c.direction >> c.length >> c.outcome;
        log.push_back(c);
    }
    return log;
}

std::vector<std::string> cdbs_of(const std::vector<LoggedCommand>& log, uint8_t opcode) {
    std::vector<std::string> cdbs;
    for (const LoggedCommand& c : log)
        if (c.opcode() == opcode) cdbs.push_back(c.cdb);
    return cdbs;
}

WriteBufferCdb parse_write_buffer(const std::string& cdb) {
    // Two hex digits make one byte: 00 10 00 in bytes 6 to 8 gives a length of 0x001000, or 4096.
    auto byte = [&](int i) { return uint32_t(std::stoul(cdb.substr(std::size_t(2 * i), 2), nullptr, 16)); };
    return {unsigned(byte(1)), unsigned(byte(2)), byte(3) << 16 | byte(4) << 8 | byte(5),
            byte(6) << 16 | byte(7) << 8 | byte(8)};
}

void make_image(const Sandbox& box, const std::string& name, const std::string& options) {
    // The options stay unquoted so that the shell splits them into words.
    const std::string command =
        "cd '" + box.dir().string() + "' && '" ORV7_MKIMAGE_PATH "' '" + name + "' " + options;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

std::string file_bytes(const Sandbox& box, const std::string& name, std::size_t from, std::size_t n) {
    std::ifstream in(box.dir() / name, std::ios::binary);
    if (!in) return "";
    in.seekg(std::streamoff(from));
    std::string bytes(n, '\0');
    in.read(bytes.data(), std::streamsize(n));
    if (std::size_t(in.gcount()) != n) return "";
    return bytes;
}

}  // namespace orv7::test
