#include "platform/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "platform/lock_file.h"
#include "platform/terminal.h"

namespace orv7::platform {

namespace {

constexpr long long writeback_chunk = 1 << 20;

// Temporary outputs still open, for the signal handler: the folder (an open
// descriptor) and the short name in it.
constexpr int max_temporaries = 8;
constexpr std::size_t temporary_name_room = 32;
struct Temporary {
    int dir_fd;
    char name[temporary_name_room];
};
Temporary temporaries[max_temporaries];
volatile sig_atomic_t temporary_used[max_temporaries];

void remember_temporary(int dir_fd, const std::string& name) {
    if (name.size() >= temporary_name_room) return;
    for (int i = 0; i < max_temporaries; ++i) {
        if (!temporary_used[i]) {
            temporaries[i].dir_fd = dir_fd;
            std::memcpy(temporaries[i].name, name.c_str(), name.size() + 1);
            temporary_used[i] = 1;
            return;
        }
    }
}

void forget_temporary(int dir_fd, const std::string& name) {
    for (int i = 0; i < max_temporaries; ++i)
        if (temporary_used[i] && temporaries[i].dir_fd == dir_fd && name == temporaries[i].name)
            temporary_used[i] = 0;
}

bool refuse(std::string& reason, int error, std::string text) {
    reason = std::move(text);
    errno = error;
    return false;
}

}  // namespace

namespace {

std::string not_to_fill(const struct stat& file) {
    return "belongs to " + user_text(long(file.st_uid)) +
           ", in a sticky folder others may write: an output there must be this user's or the folder owner's";
}

}  // namespace

bool may_be_filled(const struct stat& folder, const struct stat& file) {
    const bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return !shared || file.st_uid == ::geteuid() || file.st_uid == folder.st_uid;
}

bool FinalName::find(const std::string& name, bool follow_links) {
    close();
    reason.clear();
    exists = false;
    NamePlace place;
    if (!find_name(name, follow_links, place, reason)) return false;
    if (place.exists && !S_ISREG(place.found.st_mode)) {
        if (S_ISDIR(place.found.st_mode)) return refuse(reason, EISDIR, "is a folder");
        return refuse(reason, EINVAL, "is not a regular file");
    }
    // Filled (and, as root, kept with its owner), it would be the other
    // user's to rewrite after the run.
    if (place.exists && !may_be_filled(place.folder.st, place.found))
        return refuse(reason, EACCES, not_to_fill(place.found));
    dir_fd = std::move(place.folder.fd);
    folder = place.folder.st;
    base = place.base;
    exists = place.exists;
    found = place.found;
    return true;
}

bool carry_over_permissions(int fd, const struct stat* old) {
    if (old == nullptr) {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        return ::fchmod(fd, 0666 & ~mask) == 0;
    }
    // The owner first: a change of owner clears mode bits.
    if (::geteuid() == 0 && ::fchown(fd, old->st_uid, old->st_gid) != 0) return false;
    return ::fchmod(fd, old->st_mode & 0777) == 0;
}

int open_for_append(const std::string& name, bool follow_links, std::string& reason) {
    reason.clear();
    if (!usable_name(name)) {
        reason = "is not a usable name";
        errno = EINVAL;
        return -1;
    }
    FinalName final;
    if (!final.find(name, follow_links)) {
        reason = final.reason;
        return -1;
    }
    // No link at the resolved name (O_NOFOLLOW) and nothing that would block.
    int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (!final.exists) flags |= O_CREAT | O_EXCL;
    Fd fd(::openat(final.dir_fd.get(), final.base.c_str(), flags, 0666));
    if (!fd.valid() && !final.exists && errno == EEXIST)
        fd = Fd(::openat(final.dir_fd.get(), final.base.c_str(), flags & ~(O_CREAT | O_EXCL)));
    if (!fd.valid()) {
        const int error = errno;
        reason = error == ELOOP ? "is a symbolic link" : std::strerror(error);
        errno = error;
        return -1;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        (final.exists && (st.st_dev != final.found.st_dev || st.st_ino != final.found.st_ino))) {
        reason = "is not a regular file";
        errno = EINVAL;
        return -1;
    }
    // Planted between the look and the open.
    if (!may_be_filled(final.folder, st)) {
        reason = not_to_fill(st);
        errno = EACCES;
        return -1;
    }
    // Back to blocking writes.
    ::fcntl(fd.get(), F_SETFL, O_APPEND);
    return fd.release();
}

bool is_switch_word(std::string_view word) {
    return !word.empty() && word[0] == '/' && (word.size() <= 3 || word.find('/', 3) == std::string_view::npos);
}

bool usable_name(const std::string& name) { return !name.empty() && !is_switch_word(name); }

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

ReplacementFile::~ReplacementFile() { discard(); }

namespace {

// The test seams: whether O_TMPFILE may be used, what each step of a
// commit calls, and how a folder is flushed.
bool unnamed_allowed = true;
void (*replacement_commit_step)(int step) = nullptr;
int (*flush_folder_seam)(int dir_fd) = nullptr;

// Short hidden names, so that any valid final name works.
struct HiddenNames {
    uint64_t seed;
    explicit HiddenNames(const void* salt) {
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        seed = uint64_t(::getpid()) * 0x9E3779B97F4A7C15ull ^ uint64_t(reinterpret_cast<uintptr_t>(salt)) ^
               uint64_t(now.tv_nsec) << 17 ^ uint64_t(now.tv_sec);
    }
    std::string next() {
        static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        std::string name = ".orv7-";
        for (int i = 0; i < 8; ++i) {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            name += letters[(seed >> 33) % (sizeof letters - 1)];
        }
        return name;
    }
};

constexpr int name_attempts = 100;

}  // namespace

void use_unnamed_temporaries(bool use) { unnamed_allowed = use; }

void set_replacement_commit_step(void (*step)(int step)) { replacement_commit_step = step; }

void set_folder_flush(int (*flush)(int dir_fd)) { flush_folder_seam = flush; }

bool ReplacementFile::refuse(int error, std::string reason) {
    reason_ = std::move(reason);
    errno = error;
    return false;
}

bool ReplacementFile::create(const std::string& final_path, bool follow_links) {
    discard();
    final_path_ = final_path;
    reason_.clear();
    staging_.clear();
    if (!final_.find(final_path, follow_links)) {
        reason_ = final_.reason;
        const int error = errno;
        final_.close();
        errno = error;
        return false;
    }
    if (open_temporary()) return true;
    const int error = errno;
    final_.close();
    return refuse(error, std::strerror(error));
}

bool ReplacementFile::create_in(int dir_fd, const std::string& name, const std::string& staging, Fd unnamed) {
    discard();
    final_path_ = name;
    reason_.clear();
    if (staging.empty() || staging == name) return refuse(EINVAL, "has no staging name of its own");
    // A descriptor of its own: the signal handler's sweep and the commit
    // reach the folder through it, whatever the caller does with its own.
    final_.dir_fd = Fd(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
    if (!final_.dir_fd.valid()) return refuse(errno, std::strerror(errno));
    final_.base = name;
    final_.exists = false;   // judged at the commit
    staging_ = staging;
    if (unnamed.valid()) {
        fd_ = std::move(unnamed);
        unnamed_ = true;
        return true;
    }
    if (open_temporary()) return true;
    const int error = errno;
    discard();
    return refuse(error, std::strerror(error));
}

bool ReplacementFile::open_temporary() {
    const int dir = final_.dir_fd.get();
    if (unnamed_allowed) {
        fd_ = Fd(::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (fd_.valid()) {
            unnamed_ = true;
            return true;
        }
        // Only a file system (or kernel) without unnamed files falls back
        // to a named one; any other refusal is the folder's answer.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
    }
    // unlinkat never follows a link: whatever lies under the staging name
    // goes, and nothing else.
    if (!staging_.empty() && ::unlinkat(dir, staging_.c_str(), 0) != 0 && errno != ENOENT) return false;
    HiddenNames names(this);
    for (int attempt = 0; attempt < name_attempts; ++attempt) {
        const std::string name = staging_.empty() ? names.next() : staging_;
        fd_ = Fd(::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd_.valid()) {
            temp_name_ = name;
            remember_temporary(dir, temp_name_);
            return true;
        }
        // The staging name was just freed: only another run could take it.
        if (errno != EEXIST || !staging_.empty()) break;
    }
    return false;
}

bool ReplacementFile::link_in() {
    char self[40];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_.get());
    const int dir = final_.dir_fd.get();
    HiddenNames names(this);
    for (int attempt = 0; attempt < name_attempts; ++attempt) {
        // The in-folder form's one name: what an earlier run left under it
        // goes first.
        if (!staging_.empty() && ::unlinkat(dir, staging_.c_str(), 0) != 0 && errno != ENOENT) return false;
        const std::string name = staging_.empty() ? names.next() : staging_;
        // No signal between the link and its note: the handler must know
        // every name it has to remove.
        sigset_t all, before;
        sigfillset(&all);
        ::sigprocmask(SIG_BLOCK, &all, &before);
        int r = ::linkat(AT_FDCWD, self, dir, name.c_str(), AT_SYMLINK_FOLLOW);
        // Without /proc: the descriptor itself, which needs
        // CAP_DAC_READ_SEARCH (root has it).
        if (r != 0 && errno == ENOENT) r = ::linkat(fd_.get(), "", dir, name.c_str(), AT_EMPTY_PATH);
        const int error = errno;
        if (r == 0) {
            temp_name_ = name;
            remember_temporary(dir, temp_name_);
        }
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        if (r == 0) return true;
        errno = error;
        if (error != EEXIST) return false;
    }
    return false;
}

bool ReplacementFile::commit() { return finish(true); }

bool ReplacementFile::commit_if_absent() { return finish(false); }

bool ReplacementFile::finish(bool replace) {
    if (!stage(replace)) return false;
    bool placed;
    {
        // A signal now waits for the rename: the file is in place or not.
        EndingSignalsHeld held;
        placed = put_in_place(replace);
    }
    return placed && flush_folder();
}

bool ReplacementFile::stage(bool replace) {
    if (!fd_.valid()) return false;
    const int dir = final_.dir_fd.get();
    const char* base = final_.base.c_str();
    bool ok = true;
    if (!staging_.empty()) {
        // The in-folder form judges what stands at the name now.
        struct stat now {};
        final_.exists = ::fstatat(dir, base, &now, AT_SYMLINK_NOFOLLOW) == 0;
        if (final_.exists) final_.found = now;
        if (final_.exists && !S_ISREG(now.st_mode)) ok = refuse(EINVAL, "is not a regular file");
    }
    if (ok && !replace && final_.exists) ok = refuse(EEXIST, std::strerror(EEXIST));
    if (ok) ok = carry_over_permissions(fd_.get(), final_.exists ? &final_.found : nullptr) && ::fsync(fd_.get()) == 0;
    if (ok && replacement_commit_step) replacement_commit_step(0);
    if (ok && unnamed_) ok = link_in();
    int failure = ok ? 0 : errno;
    if (!fd_.close() && ok) {
        ok = false;
        failure = errno;
    }
    if (!ok) errno = failure;
    unnamed_ = false;
    if (ok && replacement_commit_step) replacement_commit_step(1);
    if (ok) {
        // Whatever stands at the final name now must still be what was
        // found there: nothing, or a regular file (or, where the name was
        // walked, a link, which the rename replaces and never follows).
        struct stat now {};
        if (::fstatat(dir, base, &now, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(now.st_mode) &&
            (!staging_.empty() || !S_ISLNK(now.st_mode)))
            ok = refuse(EINVAL, "is not a regular file");
    }
    if (!ok) give_up();
    return ok;
}

bool ReplacementFile::put_in_place(bool replace) {
    if (temp_name_.empty()) return false;
    const int dir = final_.dir_fd.get();
    const char* base = final_.base.c_str();
    bool ok;
    if (replace) {
        ok = ::renameat(dir, temp_name_.c_str(), dir, base) == 0;
    } else {
        // A link fails where a name has come meanwhile; the temporary name
        // then goes, as a rename would have taken it.  The file is in place
        // by then: a temporary name the system keeps is no failed commit
        // (the in-folder form's next holder removes it).
        ok = ::linkat(dir, temp_name_.c_str(), dir, base, 0) == 0;
        if (ok) ::unlinkat(dir, temp_name_.c_str(), 0);
    }
    if (!ok) {
        give_up();
        return false;
    }
    // The name is the final one now: nothing is left for the handler.
    forget_temporary(dir, temp_name_);
    temp_name_.clear();
    if (replacement_commit_step) replacement_commit_step(2);
    return true;
}

bool ReplacementFile::flush_folder() {
    // The new name itself must last too.  A folder opened only as a path
    // cannot be flushed; the rename stands all the same.
    const int dir = final_.dir_fd.get();
    const int error = (flush_folder_seam ? flush_folder_seam(dir) : ::fsync(dir)) == 0 ? 0 : errno;
    final_.close();
    if (error != 0 && error != EBADF && error != EINVAL) return refuse(error, std::strerror(error));
    return true;
}

void ReplacementFile::give_up() {
    const int error = errno;
    const int dir = final_.dir_fd.get();
    if (reason_.empty()) reason_ = std::strerror(error);
    if (!temp_name_.empty()) {
        ::unlinkat(dir, temp_name_.c_str(), 0);
        forget_temporary(dir, temp_name_);
        temp_name_.clear();
    }
    fd_.reset();
    unnamed_ = false;
    final_.close();
    errno = error;
}

void ReplacementFile::discard() {
    fd_.reset();
    unnamed_ = false;
    if (!temp_name_.empty()) {
        ::unlinkat(final_.dir_fd.get(), temp_name_.c_str(), 0);
        forget_temporary(final_.dir_fd.get(), temp_name_);
        temp_name_.clear();
    }
    final_.close();
}

OutputFile::~OutputFile() { discard(); }

bool OutputFile::commit() {
    OutputFile* self = this;
    return commit_together(std::span<OutputFile* const>(&self, 1)).failed < 0;
}

bool OutputFile::stage() {
    reason_.clear();
    if (!flush()) {
        const int error = errno;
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
            for (std::size_t j = i + 1; j < outputs.size(); ++j) outputs[j]->discard();
            end.failed = int(i);
            errno = error;
            break;
        }
    }
    // The names that stand must last; the first folder that cannot be
    // flushed is the failure when the renames went well.
    for (int i = 0; i < end.in_place; ++i) {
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
    if (n >= batch_size) return write_now(data, n);
    if (batch_.capacity() < batch_size) batch_.reserve(batch_size);
    const char* p = static_cast<const char*>(data);
    batch_.insert(batch_.end(), p, p + n);
    return batch_.size() < batch_size || flush();
}

bool OutputFile::flush() {
    if (batch_.empty()) return true;
    const bool ok = write_now(batch_.data(), batch_.size());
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
    if (written_ - written_back_ >= writeback_chunk) start_writeback();
    return true;
}

void OutputFile::start_writeback() {
    // Only a hint to the kernel; the sync at the commit is what counts.
    sync_file_range(file_.fd(), written_back_, written_ - written_back_, SYNC_FILE_RANGE_WRITE);
    written_back_ = written_;
}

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

void remove_temporary_files_signal_safe() {
    for (int i = 0; i < max_temporaries; ++i)
        if (temporary_used[i]) unlinkat(temporaries[i].dir_fd, temporaries[i].name, 0);
}

}  // namespace orv7::platform
