#include "platform/input_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/files.h"
#include "platform/paths.h"

namespace orv7::platform {

bool InputFile::open(const std::string& name) {
    close();
    reason_.clear();
    if (!usable_name(name)) return false;
    fd_ = Fd(open_input_file(name, reason_));
    if (!fd_.valid()) return false;
    buffer_.resize(1 << 16);
    begin_ = end_ = 0;
    position_ = 0;
    failed_ = false;
    return true;
}

bool InputFile::refill() {
    if (failed_) return false;
    begin_ = end_ = 0;
    for (;;) {
        ssize_t n = ::read(fd_.get(), buffer_.data(), buffer_.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed_ = true;
        if (n <= 0) return false;
        end_ = std::size_t(n);
        return true;
    }
}

long InputFile::read(void* buffer, std::size_t n) {
    if (!fd_.valid()) return -1;
    char* out = static_cast<char*>(buffer);
    std::size_t got = 0;
    while (got < n) {
        if (begin_ == end_ && !refill()) break;
        const std::size_t take = std::min(n - got, end_ - begin_);
        std::memcpy(out + got, buffer_.data() + begin_, take);
        begin_ += take;
        got += take;
    }
    position_ += got;
    if (failed_) return -1;
    return long(got);
}

int InputFile::read_line(char* buffer, std::size_t size, std::size_t* length) {
    if (length) *length = 0;
    if (!fd_.valid() || size == 0) return -1;
    std::size_t got = 0;
    while (got + 1 < size) {
        if (begin_ == end_ && !refill()) break;
        const std::size_t room = std::min(size - 1 - got, end_ - begin_);
        const char* from = buffer_.data() + begin_;
        const void* newline = std::memchr(from, '\n', room);
        const std::size_t take = newline ? std::size_t(static_cast<const char*>(newline) - from) + 1 : room;
        std::memcpy(buffer + got, from, take);
        begin_ += take;
        got += take;
        if (newline) break;
    }
    position_ += got;
    buffer[got] = '\0';
    if (length) *length = got;
    if (failed_) return -1;
    return got > 0 ? 1 : 0;
}

bool InputFile::close() {
    if (!fd_.valid()) return true;
    const bool closed = fd_.close();
    buffer_.clear();
    begin_ = end_ = 0;
    return closed;
}

}  // namespace orv7::platform
