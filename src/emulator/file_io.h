// File primitives of the emulated devices.  Device state lives in files and
// is moved in pieces, never held whole in memory: a device memory may be as
// large as the address space of the commands (16 MiB).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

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

// A file that replaces `final_path` only when committed: written beside it
// under a temporary name and renamed over it, so that a reader never sees a
// half-written file and a failure leaves the old one as it was.
class ReplacementFile {
public:
    explicit ReplacementFile(std::filesystem::path final_path);
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;
    ~ReplacementFile();

    int fd() const { return fd_.get(); }
    // Flushes to disk and renames over the final name.
    void commit();

private:
    std::filesystem::path final_path_;
    std::string temp_path_;
    Fd fd_;
};

}  // namespace orv7::emulator
