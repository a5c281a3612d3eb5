// A file read through a buffer of its own, every result checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/fd.h"

namespace orv7::platform {

class InputFile {
public:
    InputFile() = default;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Opens read-only by the walk (see open_input_file); false when the
    // name is unusable or the open fails, reason() then saying why (empty
    // for an unusable name).
    bool open(const std::string& name);
    const std::string& reason() const { return reason_; }
    bool is_open() const { return fd_.valid(); }
    // Reads up to n bytes: the count read, 0 at the end, -1 on a read error.
    long read(void* buffer, std::size_t n);
    // Reads one line piece of at most size - 1 bytes (the line feed
    // included), as fgets does: 1 read, 0 end of file, -1 read error.
    // `length`, when given, receives the count of bytes read (a NUL among
    // them ends the piece for fgets' readers, not here).
    int read_line(char* buffer, std::size_t size, std::size_t* length = nullptr);
    // Closes; false when closing failed.
    bool close();
    // The bytes read and line pieces delivered so far, counted in 64 bits
    // (an input may be far larger than 4 GiB).
    uint64_t position() const { return position_; }

private:
    // Refills the read buffer: false at the end of the file or on an error.
    bool refill();

    Fd fd_;
    uint64_t position_ = 0;
    std::vector<char> buffer_;
    std::size_t begin_ = 0, end_ = 0;
    bool failed_ = false;
    std::string reason_;
};

}  // namespace orv7::platform
