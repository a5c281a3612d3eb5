/*
 * Gathers an output's bytes in memory, writes them to a temporary file and swaps a group of such
 * files into their final names. Data goes from the batch through one write loop to the descriptor,
 * and every path that writes or commits empties the batch first, so bytes land in call order. A
 * commit stages all outputs before it renames the first, then flushes the folders of those
 * renamed.
 */
#include "platform/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files.h"
#include "platform/terminal.h"

namespace orv7::platform {

namespace {

constexpr long long writeback_chunk = 1 << 20;

}  // namespace

OutputFile::~OutputFile() { discard(); }

bool OutputFile::commit() {
    OutputFile* self = this;
    return commit_together(std::span<OutputFile* const>(&self, 1)).failed < 0;
}

bool OutputFile::stage() {
    reason_.clear();
    if (!flush()) {
        const int error = errno;
        // A write that takes no bytes fails without setting errno, so 0 is possible here.
        reason_ = error != 0 ? std::strerror(error) : "failed without a reason from the system";
        file_.discard();
        errno = error;
        return false;
    }
    return file_.stage();
}

CommitEnd commit_together(std::span<OutputFile* const> outputs, const std::function<void(std::size_t)>& placed) {
    CommitEnd end;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        if (outputs[i]->stage()) continue;
        const int error = errno;
        for (OutputFile* other : outputs) other->discard();
        end.failed = int(i);
        errno = error;
        return end;
    }
    {
        EndingSignalsHeld held;
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            if (outputs[i]->file_.put_in_place()) {
                ++end.in_place;
                if (placed) placed(i);
                continue;
            }
            const int error = errno;
            // With three outputs and a failed rename at index 1, output 0 stays new, output 2 is
            // discarded, and the result is failed 1, in_place 1.
            for (std::size_t j = i + 1; j < outputs.size(); ++j) outputs[j]->discard();
            end.failed = int(i);
            errno = error;
            break;
        }
    }
    // The names that stand must last; the first folder that cannot be
    // flushed is the failure when the renames went well.
    for (int i = 0; i < end.in_place; ++i) {
        // The flush stands first in the condition, so it is tried for each placed output even
        // after a failure.
        if (outputs[std::size_t(i)]->file_.flush_folder() || end.failed >= 0) continue;
        end.failed = i;
        end.in_place = int(outputs.size());
    }
    return end;
}

bool OutputFile::create(const std::string& name) {
    discard();
    reason_.clear();
    if (!usable_name(name)) return false;
    name_ = name;
    written_ = written_back_ = 0;
    return file_.create(name);
}

bool OutputFile::write(const void* data, std::size_t n) { return flush() && write_now(data, n); }

bool OutputFile::write_batched(const void* data, std::size_t n) {
    if (!file_.is_open()) return false;
    if (batch_.size() + n > batch_size && !flush()) return false;
    // The batch is empty here, so writing directly keeps the order. With 65000 bytes gathered,
    // 1000 more would pass 65536: the 65000 go out above and the 1000 start a new batch.
    if (n >= batch_size) return write_now(data, n);
    if (batch_.capacity() < batch_size) batch_.reserve(batch_size);
    const char* p = static_cast<const char*>(data);
    batch_.insert(batch_.end(), p, p + n);
    return batch_.size() < batch_size || flush();
}

bool OutputFile::flush() {
    if (batch_.empty()) return true;
    const bool ok = write_now(batch_.data(), batch_.size());
    // Emptied after a failed write too, so the failure shows only in this call's result.
    batch_.clear();
    return ok;
}

bool OutputFile::write_now(const void* data, std::size_t n) {
    if (!file_.is_open()) return false;
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::write(file_.fd(), p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= std::size_t(w);
        written_ += w;
    }
    // At 1100000 bytes written and none handed over, the range 0 to 1100000 is started; the next
    // start waits for 2148576.
    if (written_ - written_back_ >= writeback_chunk) start_writeback();
    return true;
}

void OutputFile::start_writeback() {
    // Only a hint to the kernel; the sync at the commit is what counts.
    sync_file_range(file_.fd(), written_back_, written_ - written_back_, SYNC_FILE_RANGE_WRITE);
    written_back_ = written_;
}

// pwrite leaves the file offset alone, so later sequential writes continue where they were, and
// these bytes stay out of written_.
bool OutputFile::write_at(const void* data, std::size_t n, long long position) {
    if (!file_.is_open() || !flush()) return false;
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::pwrite(file_.fd(), p, n, off_t(position));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= std::size_t(w);
        position += w;
    }
    return true;
}

}  // namespace orv7::platform
