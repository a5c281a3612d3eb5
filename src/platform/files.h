// Files as the jobs use them.  Every read and write result is checked.
//
// A word that begins with "/" is a switch word, never a path, unless it
// holds another "/" after its third character (/srv/fw/ORV7.B06): opening
// or creating a switch word fails without touching the file system.  Outputs replace
// their final name only when the job completes (ReplacementFile); an output
// that is not committed leaves any earlier file of that name as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace orv7::platform {

// Whether a command-line word is a switch (/D, /ID=4, /D/ID=4) rather than
// a name; an absolute path holds a "/" after its third character.
bool is_switch_word(std::string_view word);

// A name the program may open: not empty and not a switch word.
bool usable_name(const std::string& name);

class InputFile {
public:
    InputFile() = default;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    // Opens read-only; false when the name is unusable or the open fails.
    bool open(const std::string& name);
    bool is_open() const { return fd_ >= 0; }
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

    int fd_ = -1;
    uint64_t position_ = 0;
    std::vector<char> buffer_;
    std::size_t begin_ = 0, end_ = 0;
    bool failed_ = false;
};

// A file that takes the place of another only when committed: written
// beside it under a hidden temporary name (".NAME.XXXXXX") and renamed over
// it, so that a reader never sees it half written and a failure leaves the
// old file as it was.  It keeps the permission bits of the file it
// replaces; a new name gets 0666 less the umask.  A temporary file still
// open is removed by remove_temporary_files_signal_safe.
class ReplacementFile {
public:
    ReplacementFile() = default;
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;
    ~ReplacementFile();

    // Creates the temporary file beside `final_path`; false (errno set) when
    // the folder refuses it.
    bool create(const std::string& final_path);
    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::string& final_path() const { return final_path_; }
    // Flushes to disk and renames over the final path.  False (errno set)
    // on any failure, in which case the temporary file is removed.
    bool commit();
    // Removes the temporary file (idempotent).
    void discard();

private:
    int fd_ = -1;
    std::string final_path_;
    std::string temp_path_;
};

class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    // Creates the temporary file for `name`; false when the name is unusable
    // or the folder refuses it.
    bool create(const std::string& name);
    bool is_open() const { return file_.is_open(); }
    // Writes all of it; false on an error or a short write.
    bool write(const void* data, std::size_t n);
    // The same, gathered into writes of batch_size bytes: an error shows at
    // the write that fills the batch, or at flush.  Any other write, the
    // commit and flush write what is gathered first.
    bool write_batched(const void* data, std::size_t n);
    bool flush();
    static constexpr std::size_t batch_size = 1 << 16;
    // Writes at a position (the header at the start of the binary output).
    bool write_at(const void* data, std::size_t n, long long position);
    // Puts the file in place of the final name (through a symbolic link, in
    // place of its target); see ReplacementFile::commit.
    bool commit() { return flush() && file_.commit(); }
    // Removes the temporary file (idempotent).
    void discard() {
        batch_.clear();
        file_.discard();
    }
    const std::string& name() const { return name_; }

private:
    // Starts writing back what has piled up, so that the sync at the commit
    // has little left to wait for.
    void start_writeback();

    bool write_now(const void* data, std::size_t n);

    ReplacementFile file_;
    std::vector<char> batch_;
    long long written_ = 0;
    long long written_back_ = 0;
    std::string name_;
};

// For the signal handler: removes every temporary output file still open.
// Async-signal-safe.
void remove_temporary_files_signal_safe();

}  // namespace orv7::platform
