// File primitives of the emulated devices.  Device state lives in files and
// is moved in pieces, never held whole in memory: a device memory may be as
// large as the address space of the commands (16 MiB).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/files.h"

namespace orv7::emulator {

// Size of the pieces in which files are copied.
constexpr std::size_t copy_piece = 64 * 1024;

// An open file descriptor, closed when it goes.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset();

private:
    int fd_ = -1;
};

// Reads up to n bytes at a position; returns the count read (short only at
// the end of the file).  Throws std::system_error on a read error.
std::size_t read_at(int fd, void* buffer, std::size_t n, uint64_t position);
// Writes all n bytes at a position.  Throws std::system_error on failure.
void write_at(int fd, const void* data, std::size_t n, uint64_t position);
uint64_t file_size(int fd);

// A file without a name in `dir` (removed by the system when closed): the
// per-run state that must never outlive the run.
Fd unnamed_file(const std::filesystem::path& dir);

// Opens an existing file read-only; an invalid Fd when it does not exist.
// Throws std::system_error for any other failure.
Fd open_existing(const std::filesystem::path& path, bool writable);

// Device state is saved whole through a platform::ReplacementFile, so that
// a failed save leaves the old state as it was.  These throw
// std::system_error, as the other primitives here do.
void create_replacement(platform::ReplacementFile& file, const std::filesystem::path& path);
void commit_replacement(platform::ReplacementFile& file);

}  // namespace orv7::emulator
