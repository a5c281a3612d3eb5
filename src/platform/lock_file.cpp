#include "platform/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace orv7::platform {

namespace {

// A lock file holds its holder's process ID as text; nothing longer.
constexpr std::size_t pid_text_size = 32;
// Creating a missing lock file races with another run creating it.
constexpr int open_attempts = 4;

std::string error_text(int error) { return std::strerror(error); }

enum class ProcLocks { found, none, unreadable };

// The process holding a lock on the file (dev, ino), from /proc/locks.
// Waiters ("->") hold nothing and are passed over.
ProcLocks find_in_proc_locks(dev_t dev, ino_t ino, long& pid) {
    std::ifstream in("/proc/locks");
    if (!in) return ProcLocks::unreadable;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string number, kind, mode, access, holder, where;
        if (!(words >> number >> kind)) continue;
        if (kind == "->") continue;
        if (!(words >> mode >> access >> holder >> where)) continue;
        unsigned major_number = 0, minor_number = 0;
        unsigned long long inode = 0;
        if (std::sscanf(where.c_str(), "%x:%x:%llu", &major_number, &minor_number, &inode) != 3) continue;
        if (major_number != major(dev) || minor_number != minor(dev) || inode != ino) continue;
        pid = std::strtol(holder.c_str(), nullptr, 10);
        if (pid < 0) pid = 0;   // a lock whose owner the kernel does not tell
        return ProcLocks::found;
    }
    return ProcLocks::none;
}

// The process ID a lock file carries, 0 when it carries none.
long pid_in_file(int fd) {
    char text[pid_text_size + 1] = {};
    const ssize_t n = ::pread(fd, text, pid_text_size, 0);
    if (n <= 0) return 0;
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    return end != text && pid > 0 ? pid : 0;
}

// Who holds the lock that just refused us.
long holder_of(int fd) {
    struct stat st {};
    long pid = 0;
    if (::fstat(fd, &st) == 0 && find_in_proc_locks(st.st_dev, st.st_ino, pid) == ProcLocks::found && pid > 0)
        return pid;
    return S_ISREG(st.st_mode) ? pid_in_file(fd) : 0;
}

LockAttempt failed(std::string reason) { return {LockAttempt::Kind::failed, 0, std::move(reason)}; }

// Opens a lock file without following a link and without hanging on a FIFO:
// read-write when this user may, else read-only (a lock needs no more).
// Created only when missing, so that a file another user made in a sticky
// folder is opened as it is.
int open_lock_file(int dir_fd, const std::string& name, mode_t mode, bool& created, int& error) {
    constexpr int common = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    created = false;
    for (int attempt = 0; attempt < open_attempts; ++attempt) {
        int fd = ::openat(dir_fd, name.c_str(), O_RDWR | common);
        if (fd < 0 && errno == EACCES) fd = ::openat(dir_fd, name.c_str(), O_RDONLY | common);
        if (fd >= 0) return fd;
        if (errno != ENOENT) break;
        fd = ::openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | common, mode);
        if (fd >= 0) {
            created = true;
            return fd;
        }
        if (errno != EEXIST) break;
    }
    error = errno;
    return -1;
}

}  // namespace

HeldLock& HeldLock::operator=(HeldLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void HeldLock::release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

LockAttempt lock_file(const std::filesystem::path& path, HeldLock& lock) {
    return lock_file_at(AT_FDCWD, path.string(), path.string(), LockOptions{}, lock);
}

LockAttempt lock_file_at(int dir_fd, const std::string& name, const std::string& shown, const LockOptions& options,
                         HeldLock& lock) {
    lock.release();
    bool created = false;
    int error = 0;
    const int fd = open_lock_file(dir_fd, name, options.mode, created, error);
    if (fd < 0) {
        if (error == ELOOP) return failed(shown + " is a symbolic link");
        if (error == EISDIR) return failed(shown + " is not a regular file");
        return failed("cannot open " + shown + ": " + error_text(error));
    }
    HeldLock opened;
    opened.fd_ = fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return failed("cannot examine " + shown + ": " + error_text(errno));
    if (!S_ISREG(st.st_mode)) return failed(shown + " is not a regular file");
    // A second name could make the process ID land in some other file.
    if (st.st_nlink != 1) return failed(shown + " has more than one name (a hard link)");
    if (created) {
        struct stat folder {};
        if (options.give_to_folder_owner && ::geteuid() == 0 && ::fstat(dir_fd, &folder) == 0 &&
            folder.st_uid != st.st_uid && ::fchown(fd, folder.st_uid, folder.st_gid) == 0)
            st.st_uid = folder.st_uid;
        // The mode asked for, whatever the umask.
        ::fchmod(fd, options.mode);
    } else if (options.narrow_existing && (st.st_mode & 07777 & ~options.mode) != 0 &&
               (st.st_uid == ::geteuid() || ::geteuid() == 0)) {
        if (::fchmod(fd, st.st_mode & options.mode) != 0)
            return failed("cannot narrow the mode of " + shown + ": " + error_text(errno));
    }

    const LockAttempt attempt = lock_open_file(fd);
    if (attempt.kind != LockAttempt::Kind::taken) return attempt;

    if (st.st_uid == ::geteuid() || ::geteuid() == 0) {
        char text[pid_text_size];
        const int n = std::snprintf(text, sizeof text, "%ld\n", long(::getpid()));
        // Only a note for people and for the fallback of holder_of: the lock
        // itself is what keeps other runs out.
        if (::ftruncate(fd, 0) == 0) {
            const ssize_t written = ::pwrite(fd, text, std::size_t(n), 0);
            (void)written;
        }
    }
    lock = std::move(opened);
    return attempt;
}

LockAttempt lock_open_file(int fd) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {LockAttempt::Kind::taken, 0, {}};
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return {LockAttempt::Kind::held, holder_of(fd), {}};
        return failed(std::string("cannot lock: ") + error_text(errno));
    }
}

namespace {

// A device node may be named through a link (the table's choice); a lock
// file in a folder never is.
std::optional<long> holder_at(int dir_fd, const std::string& name, bool follow) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    long pid = 0;
    switch (find_in_proc_locks(st.st_dev, st.st_ino, pid)) {
    case ProcLocks::found: return pid;
    case ProcLocks::none: return std::nullopt;
    case ProcLocks::unreadable: break;
    }
    // Without /proc: try the lock of a regular file, shared and at once.
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | (follow ? 0 : O_NOFOLLOW) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<long> holder;
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) holder = pid_in_file(fd);
    ::close(fd);
    return holder;
}

}  // namespace

std::optional<long> lock_holder(const std::filesystem::path& path) { return holder_at(AT_FDCWD, path.string(), true); }

std::optional<long> lock_holder_at(int dir_fd, const std::string& name) { return holder_at(dir_fd, name, false); }

std::optional<std::string> prepare_shared_lock_folder(const std::filesystem::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) return "cannot examine " + dir.string() + ": " + error_text(errno);
        if (::mkdir(dir.c_str(), 0700) == 0) {
            // Made for every user, as /run/lock itself is (the umask would
            // narrow mkdir's mode).
            if (::chmod(dir.c_str(), 01777) != 0) return "cannot open up " + dir.string() + ": " + error_text(errno);
        } else if (errno != EEXIST) {
            return "cannot create " + dir.string() + ": " + error_text(errno);
        }
        if (::lstat(dir.c_str(), &st) != 0) return "cannot examine " + dir.string() + ": " + error_text(errno);
    }
    if (S_ISLNK(st.st_mode)) return dir.string() + " is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return dir.string() + " is not a folder";
    // In a folder that others may write, only the sticky bit keeps them from
    // removing or replacing a lock file another run holds.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
        return dir.string() + " may be written by others and is not sticky";
    return std::nullopt;
}

}  // namespace orv7::platform
