#include "hosts/command_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "hosts/opcodes.h"
#include "platform/late_failures.h"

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

CommandLog::CommandLog(int dir_fd, const std::string& name, std::string shown) : shown_(std::move(shown)) {
    // Never through a symbolic link, regular files only: the log's folder
    // is trusted, the name in it may not be.  O_NONBLOCK: a FIFO there must
    // not hang the open (it is refused below).
    // Read too, where this user may: the first line looks at the log's
    // last byte.
    const int flags = O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    fd_ = platform::Fd(::openat(dir_fd, name.c_str(), O_RDWR | flags, 0666));
    if (!fd_.valid() && errno == EACCES) fd_ = platform::Fd(::openat(dir_fd, name.c_str(), O_WRONLY | flags, 0666));
    if (!fd_.valid()) {
        const int error = errno;
        throw std::runtime_error(shown_ + " " + (error == ELOOP ? "is a symbolic link" : std::strerror(error)));
    }
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode))
        throw std::runtime_error(shown_ + " is not a regular file");
    // Back to blocking writes.
    ::fcntl(fd_.get(), F_SETFL, O_APPEND);
}

bool CommandLog::ends_mid_line() const {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0 || st.st_size == 0) return false;
    char last = '\n';
    return ::pread(fd_.get(), &last, 1, st.st_size - 1) == 1 && last != '\n';
}

void CommandLog::append(const RequestBlock& srb) {
    if (!fd_.valid()) return;
    std::string line = command_log_line(srb) + "\n";
    // A log cut mid-line (a disk that filled up, a writer killed) gets its
    // line feed first, so that this run's first line is not glued to the
    // fragment.  Looked at just before the first line, so that a run that
    // shares the log and finished its line meanwhile counts.
    if (!looked_at_end_) {
        looked_at_end_ = true;
        if (ends_mid_line()) line.insert(line.begin(), '\n');
    }
    // One write per line: a line is written whole or the log stops.  A line
    // finished by a second write could be cut into by another run's line.
    ssize_t r;
    do r = ::write(fd_.get(), line.data(), line.size());
    while (r < 0 && errno == EINTR);
    if (r == ssize_t(line.size())) return;
    const std::string why = r < 0 ? std::strerror(errno) : "a line was written only in part (is the disk full?)";
    fd_.reset();
    platform::note_late_failure("command log " + shown_ + ": " + why + "; nothing more was logged");
}

}  // namespace orv7::hosts
