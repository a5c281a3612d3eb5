#include "platform/replacement_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "platform/temporaries.h"
#include "platform/terminal.h"
#include "platform/test_seams.h"

namespace orv7::platform {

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

bool ReplacementFile::reserve_entry() {
    entry_ = reserve_temporary();
    if (entry_ >= 0) return true;
    reason_ = "has no room left among the temporary files open at once";
    errno = EMFILE;
    return false;
}

void ReplacementFile::release_entry() {
    const int error = errno;
    release_temporary(entry_);
    entry_ = -1;
    errno = error;
}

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
    return refuse(error, reason_.empty() ? std::strerror(error) : reason_);
}

bool ReplacementFile::create_in(int dir_fd, const std::string& name, const std::string& staging, Fd unnamed) {
    discard();
    final_path_ = name;
    reason_.clear();
    if (staging.empty() || staging == name) return refuse(EINVAL, "has no staging name of its own");
    // No name in a folder is longer; the registry has room for any other.
    if (staging.size() >= temporary_name_room) return refuse(ENAMETOOLONG, std::strerror(ENAMETOOLONG));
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
    return refuse(error, reason_.empty() ? std::strerror(error) : reason_);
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
    // The handler's entry first: a temporary it could not remove is never made.
    if (!reserve_entry()) return false;
    HiddenNames names(this);
    for (int attempt = 0; attempt < name_attempts; ++attempt) {
        const std::string name = staging_.empty() ? names.next() : staging_;
        fd_ = Fd(::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd_.valid()) {
            temp_name_ = name;
            publish_temporary(entry_, dir, temp_name_);
            return true;
        }
        // The staging name was just freed: only another run could take it.
        if (errno != EEXIST || !staging_.empty()) break;
    }
    release_entry();
    return false;
}

bool ReplacementFile::link_in() {
    char self[40];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_.get());
    const int dir = final_.dir_fd.get();
    if (!reserve_entry()) return false;
    HiddenNames names(this);
    for (int attempt = 0; attempt < name_attempts; ++attempt) {
        // The in-folder form's one name: what an earlier run left under it
        // goes first.
        if (!staging_.empty() && ::unlinkat(dir, staging_.c_str(), 0) != 0 && errno != ENOENT) {
            release_entry();
            return false;
        }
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
            publish_temporary(entry_, dir, temp_name_);
        }
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        if (r == 0) return true;
        errno = error;
        if (error != EEXIST) break;
    }
    release_entry();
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
    release_entry();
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
        release_entry();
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
        release_entry();
        temp_name_.clear();
    }
    final_.close();
}

}  // namespace orv7::platform
