// A job's outputs: written through a batch, put in place together.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/replacement_file.h"

namespace orv7::platform {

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
    // Puts the file in place of the final name (through a symbolic link the
    // protected-link rule follows, in place of its target), after what
    // write_batched gathered; see ReplacementFile::commit.
    bool commit();
    // Removes the temporary file (idempotent).
    void discard() {
        batch_.clear();
        file_.discard();
    }
    const std::string& name() const { return name_; }
    // Why the last create or commit failed (empty for an unusable name).
    const std::string& reason() const { return reason_.empty() ? file_.reason() : reason_; }

private:
    friend struct CommitEnd commit_together(std::span<OutputFile* const> outputs,
                                            const std::function<void(std::size_t)>& placed);
    // What write_batched gathered written, then ReplacementFile::stage.
    bool stage();

    // Starts writing back what has piled up, so that the sync at the commit
    // has little left to wait for.
    void start_writeback();

    bool write_now(const void* data, std::size_t n);

    ReplacementFile file_;
    std::vector<char> batch_;
    long long written_ = 0;
    long long written_back_ = 0;
    std::string name_;
    std::string reason_;   // a write at the commit that failed
};

// How a commit of the outputs of one job ended: the index of the output
// that failed (-1: none) and how many were in place before it failed.
struct CommitEnd {
    int failed = -1;
    int in_place = 0;
};

// Puts the outputs of one job in place together, so that an ending signal
// leaves either all of them new or all of them old: each is written out,
// flushed and given its temporary name beside its final one first (a
// failure there leaves every final name as it was); the ending signals are
// then held across the renames alone and acted on after them; then the
// folders are flushed.  The failed output's reason() says why; a rename
// that fails after earlier ones were put in place leaves those new and the
// rest old, which the caller says.  (SIGKILL and a power loss between two
// renames are not covered.)  `placed`, when given, is called with each
// output's index as soon as it is in place, the signals still held.
CommitEnd commit_together(std::span<OutputFile* const> outputs,
                          const std::function<void(std::size_t)>& placed = {});

}  // namespace orv7::platform
