#include "platform/lock_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "platform/paths.h"
#include "platform/test_seams.h"

namespace orv7::platform {

namespace {

// A lock file holds its holder's process ID as text; nothing longer.
constexpr std::size_t pid_text_size = 32;
// Creating a missing lock file races with another run creating it.
constexpr int open_attempts = 4;
// A lock whose name was taken from under it, or a foreign file being
// replaced while another run does the same, is tried again this often.
constexpr int lock_rounds = 8;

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

// The user a process runs as: /proc/PID belongs to it.
long uid_of_process(long pid) {
    struct stat st {};
    if (pid <= 0 || ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return -1;
    return long(st.st_uid);
}

LockAttempt held_by(long pid) {
    LockAttempt attempt;
    attempt.kind = LockAttempt::Kind::held;
    attempt.holder = pid;
    attempt.holder_uid = uid_of_process(pid);
    if (attempt.holder_uid >= 0) attempt.holder_user = user_text(attempt.holder_uid);
    return attempt;
}

LockAttempt failed(std::string reason) {
    LockAttempt attempt;
    attempt.reason = std::move(reason);
    return attempt;
}

std::function<void()>& lock_seam() {
    static std::function<void()> seam;
    return seam;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `name` in the folder still names the file `st` describes.
bool still_named(int dir_fd, const std::string& name, const struct stat& st) {
    struct stat now {};
    return ::fstatat(dir_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, st);
}

// Opens a lock file without following a link and without hanging on a FIFO:
// read-write when this user may, else read-only (a lock needs no more).
// Created only when missing, so that a file another user made in a sticky
// folder is opened as it is.
Fd open_lock_file(int dir_fd, const std::string& name, mode_t mode, bool& created, int& error) {
    constexpr int common = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    created = false;
    for (int attempt = 0; attempt < open_attempts; ++attempt) {
        Fd fd(::openat(dir_fd, name.c_str(), O_RDWR | common));
        if (!fd.valid() && errno == EACCES) fd = Fd(::openat(dir_fd, name.c_str(), O_RDONLY | common));
        if (fd.valid()) return fd;
        if (errno != ENOENT) break;
        fd = Fd(::openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | common, mode));
        if (fd.valid()) {
            created = true;
            return fd;
        }
        if (errno != EEXIST) break;
    }
    error = errno;
    return Fd();
}

// Writes this process's ID into the lock file it holds: only a note for
// people and for the fallback of holder_of, the lock itself is what keeps
// other runs out.
void note_holder(int fd) {
    char text[pid_text_size];
    const int n = std::snprintf(text, sizeof text, "%ld\n", long(::getpid()));
    if (::ftruncate(fd, 0) == 0) {
        const ssize_t written = ::pwrite(fd, text, std::size_t(n), 0);
        (void)written;
    }
}

}  // namespace

LockAttempt lock_file(const std::filesystem::path& path, HeldLock& lock) {
    return lock_file_at(AT_FDCWD, path.string(), path.string(), LockOptions{}, lock);
}

namespace {

enum class Replaced { done, again, refused };

void run_seam() {
    if (lock_seam()) {
        const std::function<void()> seam = std::exchange(lock_seam(), nullptr);
        seam();
        lock_seam() = seam;
    }
}

// What an entry that is no lock file is, in words.
std::string kind_of(const struct stat& st) {
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISDIR(st.st_mode)) return "a folder";
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device node";
    return "not a regular file";
}

// Puts a new lock file of this user's in place of the foreign file `theirs`
// (locked by this process, so no other run relies on it), or of an entry
// that is no lock file at all: the new file is made under a name of this
// process's, locked, and exchanged with whatever `name` holds in one step.
// What came out must be `theirs`, which is then removed, or (`aside` given)
// renamed to that name beside it, so that whoever planted it finds it
// again; anything else (another run's lock put there meanwhile) is put
// back and the whole is tried again.  Removing or renaming by name could
// instead take away a lock another run has just put there.
Replaced replace_foreign(int dir_fd, const std::string& name, const std::string& shown, const LockOptions& options,
                         const struct stat& theirs, Fd& fd, std::string& reason, std::string* aside = nullptr) {
    // Appended piece by piece: GCC 12 takes `"." + std::string` (an insert
    // at the front) for an overlapping copy at -O3.
    std::string spare(1, '.');
    spare += name.substr(0, 200);
    spare += '.';
    spare += std::to_string(::getpid());
    spare += ".new";
    constexpr int common = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    Fd mine(::openat(dir_fd, spare.c_str(), O_RDWR | O_CREAT | O_EXCL | common, options.mode));
    if (!mine.valid() && errno == EEXIST && ::unlinkat(dir_fd, spare.c_str(), 0) == 0)
        mine = Fd(::openat(dir_fd, spare.c_str(), O_RDWR | O_CREAT | O_EXCL | common, options.mode));
    if (!mine.valid()) {
        reason = "cannot replace " + shown + " (owned by user " + user_text(long(theirs.st_uid)) +
                 "): cannot create a file beside it: " + error_text(errno);
        return Replaced::refused;
    }
    struct stat made {};
    ::fchmod(mine.get(), options.mode);
    if (::fstat(mine.get(), &made) != 0 || ::flock(mine.get(), LOCK_EX | LOCK_NB) != 0) {
        // Someone opened the new file first: start over.
        if (still_named(dir_fd, spare, made)) ::unlinkat(dir_fd, spare.c_str(), 0);
        return Replaced::again;
    }
    if (aside) run_seam();
    if (::renameat2(dir_fd, spare.c_str(), dir_fd, name.c_str(), RENAME_EXCHANGE) != 0) {
        const int error = errno;
        ::unlinkat(dir_fd, spare.c_str(), 0);
        // Gone meanwhile: the next round creates it afresh.
        if (error == ENOENT) return Replaced::again;
        if (error == EPERM || error == EACCES)
            reason = shown + " belongs to user " + user_text(long(theirs.st_uid)) +
                     ", and this user may not replace it";
        else
            reason = "cannot replace " + shown + " (owned by user " + user_text(long(theirs.st_uid)) +
                     "): " + error_text(error);
        return Replaced::refused;
    }
    struct stat out {};
    // A plant was judged by its name alone, so its number may have been
    // given to a new file since: a regular file (another run's lock) that
    // came out is never taken for it.
    if (::fstatat(dir_fd, spare.c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0 && same_file(out, theirs) &&
        (!aside || !S_ISREG(out.st_mode))) {
        if (!aside) {
            ::unlinkat(dir_fd, spare.c_str(), 0);
        } else {
            // Kept under a name that tells what it is; where even that is
            // taken, under the spare name it came out at.
            std::string kept = name.substr(0, 200);
            kept += ".moved-aside.";
            kept += std::to_string(::getpid());
            *aside = ::renameat2(dir_fd, spare.c_str(), dir_fd, kept.c_str(), RENAME_NOREPLACE) == 0 ? kept : spare;
        }
        fd = std::move(mine);
        return Replaced::done;
    }
    // Not the file this process locked: put it back.
    if (::renameat2(dir_fd, spare.c_str(), dir_fd, name.c_str(), RENAME_EXCHANGE) != 0) {
        reason = "cannot put back what was at " + shown + ": " + error_text(errno);
        return Replaced::refused;
    }
    if (still_named(dir_fd, spare, made)) ::unlinkat(dir_fd, spare.c_str(), 0);
    return Replaced::again;
}

// The name `base` takes beside `shown` (a path to a file in that folder).
std::string beside(const std::string& shown, const std::string& base) {
    const std::size_t slash = shown.rfind('/');
    return slash == std::string::npos ? base : shown.substr(0, slash + 1) + base;
}

}  // namespace

LockAttempt lock_file_at(int dir_fd, const std::string& name, const std::string& shown, const LockOptions& options,
                         HeldLock& lock) {
    lock.release();
    std::string note;      // what was moved aside on the way
    int moved = 0;
    for (int round = 0; round < lock_rounds; ++round) {
        if (options.replace_foreign) {
            // Something that is no lock file at a name every user shares
            // would keep every run off for good: as root it is moved aside.
            struct stat entry {};
            if (::fstatat(dir_fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(entry.st_mode)) {
                const std::string what = kind_of(entry) + " owned by user " + user_text(long(entry.st_uid));
                if (::geteuid() != 0)
                    return failed(shown + " is " + what + ", not a lock file; only root may move it aside");
                HeldLock mine;
                std::string reason, aside;
                switch (replace_foreign(dir_fd, name, shown, options, entry, mine.fd_, reason, &aside)) {
                case Replaced::done: break;
                case Replaced::again: continue;
                case Replaced::refused: return failed(reason);
                }
                ++moved;
                if (!note.empty()) note += "; ";
                note += shown + " was " + what + ", not a lock file: moved aside to " + beside(shown, aside) +
                        ", and a lock file made in its place";
                struct stat st {};
                if (::fstat(mine.fd_.get(), &st) != 0 || !still_named(dir_fd, name, st)) continue;
                note_holder(mine.fd_.get());
                lock = std::move(mine);
                LockAttempt taken;
                taken.kind = LockAttempt::Kind::taken;
                taken.note = note;
                return taken;
            }
        }
        bool created = false;
        int error = 0;
        HeldLock opened;
        opened.fd_ = open_lock_file(dir_fd, name, options.mode, created, error);
        const int fd = opened.fd_.get();
        // Planted since it was looked at: looked at again.
        if (fd < 0 && options.replace_foreign && (error == ELOOP || error == EISDIR)) continue;
        if (fd < 0) {
            if (error == ELOOP) return failed(shown + " is a symbolic link");
            if (error == EISDIR) return failed(shown + " is not a regular file");
            return failed("cannot open " + shown + ": " + error_text(error));
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0) return failed("cannot examine " + shown + ": " + error_text(errno));
        if (!S_ISREG(st.st_mode)) {
            if (options.replace_foreign) continue;
            return failed(shown + " is not a regular file");
        }
        // A second name could make the process ID land in some other file.
        if (st.st_nlink != 1) return failed(shown + " has more than one name (a hard link)");
        const bool foreign = options.replace_foreign && st.st_uid != ::geteuid() && st.st_uid != 0;
        if (created) {
            struct stat folder {};
            if (options.give_to_folder_owner && ::geteuid() == 0 && ::fstat(dir_fd, &folder) == 0 &&
                folder.st_uid != st.st_uid && ::fchown(fd, folder.st_uid, folder.st_gid) == 0)
                st.st_uid = folder.st_uid;
            // The mode asked for, whatever the umask.
            ::fchmod(fd, options.mode);
        } else if (!foreign && options.narrow_existing && (st.st_mode & 07777 & ~options.mode) != 0 &&
                   (st.st_uid == ::geteuid() || ::geteuid() == 0)) {
            if (::fchmod(fd, st.st_mode & options.mode) != 0)
                return failed("cannot narrow the mode of " + shown + ": " + error_text(errno));
        }

        run_seam();
        LockAttempt attempt = lock_open_file(fd);
        if (attempt.kind != LockAttempt::Kind::taken) return attempt;

        if (foreign) {
            std::string reason;
            switch (replace_foreign(dir_fd, name, shown, options, st, opened.fd_, reason)) {
            case Replaced::done: break;
            case Replaced::again: continue;
            case Replaced::refused: return failed(reason);
            }
            if (::fstat(opened.fd_.get(), &st) != 0) return failed("cannot examine " + shown + ": " + error_text(errno));
        }
        // Locked a file that is no longer there (removed or replaced since
        // it was opened): that lock keeps nobody out.
        if (!still_named(dir_fd, name, st)) continue;

        if (st.st_uid == ::geteuid() || ::geteuid() == 0) note_holder(opened.fd_.get());
        lock = std::move(opened);
        attempt.note = note;
        return attempt;
    }
    if (moved > 0)
        return failed(shown + " was put back each time it was moved aside (" + std::to_string(moved) +
                      " times); " + note);
    return failed(shown + " kept changing while it was being locked");
}

void set_lock_seam(std::function<void()> seam) { lock_seam() = std::move(seam); }

LockAttempt lock_open_file(int fd) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            LockAttempt taken;
            taken.kind = LockAttempt::Kind::taken;
            return taken;
        }
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return held_by(holder_of(fd));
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
    const Fd fd(::openat(dir_fd, name.c_str(), O_RDONLY | (follow ? 0 : O_NOFOLLOW) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) return pid_in_file(fd.get());
    return std::nullopt;
}

}  // namespace

std::optional<long> lock_holder(const std::filesystem::path& path) { return holder_at(AT_FDCWD, path.string(), true); }

std::optional<long> lock_holder_at(int dir_fd, const std::string& name) { return holder_at(dir_fd, name, false); }

bool open_shared_lock_folder(const std::string& path, Fd& out, std::string& reason) {
    Folder folder;
    if (!open_folder(path, false, folder, reason)) return false;
    const struct stat& st = folder.st;
    if (st.st_uid != 0) {
        reason = path + " is owned by user " + user_text(long(st.st_uid)) + ", not by root";
        return false;
    }
    // In a folder that others may write, only the sticky bit keeps them from
    // removing or replacing a lock file another run holds.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
        reason = path + " may be written by others and is not sticky";
        return false;
    }
    out = std::move(folder.fd);
    return true;
}

std::string user_of_process(long pid) {
    const long uid = uid_of_process(pid);
    return uid < 0 ? std::string() : user_text(uid);
}

std::string user_text(long uid) {
    if (uid < 0) return "unknown";
    std::vector<char> buffer(4096);
    passwd entry {};
    passwd* found = nullptr;
    if (::getpwuid_r(uid_t(uid), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name &&
        found->pw_name[0])
        return found->pw_name;
    return std::to_string(uid);
}

}  // namespace orv7::platform
