#include "hosts/command_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "hosts/opcodes.h"
#include "platform/files.h"

namespace orv7::hosts {

namespace {

void hex(std::string& out, uint8_t b) {
    static const char digits[] = "0123456789ABCDEF";
    out += digits[b >> 4];
    out += digits[b & 15];
}

}  // namespace

std::string command_log_line(const RequestBlock& srb) {
    std::string line = std::to_string(srb.adapter()) + ":" + std::to_string(srb.target()) + " ";
    for (uint8_t b : srb.cdb()) hex(line, b);
    switch (direction_of(srb.opcode()).value_or(Direction::none)) {
    case Direction::in: line += " in "; break;
    case Direction::out: line += " out "; break;
    case Direction::none: line += " none "; break;
    }
    line += std::to_string(srb.data_length()) + " ";
    if (srb.adapter_status() != adapter_ok) {
        line += "adapter=";
        hex(line, srb.adapter_status());
    } else if (srb.request_status() == status_done ||
               (srb.request_status() == status_error && srb.target_status() == target_good)) {
        line += "good";
    } else if (srb.request_status() != status_error) {
        line += "request=";
        hex(line, srb.request_status());
    } else if (srb.target_status() == target_check_condition && srb.sense()[0] != 0) {
        auto s = srb.sense();
        line += "check=";
        hex(line, s[2] & 0x0F);
        line += "/";
        hex(line, s[12]);
        line += "/";
        hex(line, s[13]);
    } else {
        line += "status=";
        hex(line, srb.target_status());
    }
    return line;
}

CommandLog::CommandLog(const std::filesystem::path& path) {
    // Never through a symbolic link, regular files only: the log's folder
    // is trusted, the name in it may not be.
    std::string reason;
    fd_ = platform::open_for_append(path.string(), false, reason);
    if (fd_ < 0) throw std::runtime_error(path.string() + " " + reason);
}

CommandLog::~CommandLog() {
    if (fd_ >= 0) ::close(fd_);
}

void CommandLog::append(const RequestBlock& srb) {
    std::string line = command_log_line(srb) + "\n";
    // One write per line, so that lines of concurrent runs never interleave.
    ssize_t r;
    do r = ::write(fd_, line.data(), line.size());
    while (r < 0 && errno == EINTR);
}

}  // namespace orv7::hosts
