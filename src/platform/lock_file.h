// Exclusive locks that keep two runs off one device.  A lock is the
// kernel's flock on an open file: it goes with the last descriptor of that
// open file, so a run that dies for any reason leaves no lock behind.  The
// holder of a lock is found in /proc/locks; a lock file also carries the
// process ID of its holder as text, for the curious and as a fallback.
//
// Lock files are opened without following a link at all, and used only when
// they are regular files with one name: a link or a second name planted in
// a shared folder must not make the program write elsewhere.  A lock is
// kept only while its name still names the file locked: a lock on a file
// that someone removed keeps nobody out.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/fd.h"

namespace orv7::platform {

// What trying a lock gave.
struct LockAttempt {
    enum class Kind { taken, held, failed };
    Kind kind = Kind::failed;
    long holder = 0;      // held: the process holding it (0 when it cannot be told)
    std::string reason;   // failed: why no lock could be taken
    long holder_uid = -1;      // held: the user the holder runs as (-1 when it cannot be told)
    std::string holder_user;   // held: that user's name (its number when it has none)
    // Taken: what the operator should hear of how (an entry that was no
    // lock file moved aside), empty when nothing.
    std::string note;
};

// How a lock file is made.
struct LockOptions {
    mode_t mode = 0644;              // a new file's mode, whatever the umask
    bool give_to_folder_owner = false;   // as root: a new file belongs to the folder's owner
    bool narrow_existing = false;   // an existing file with a wider mode is given `mode` before it is locked
    // In a folder every user shares (/run/lock): a file owned by someone
    // other than this user or root, who could remove it under a lock, is
    // never relied on.  Held, it is in use; else it is replaced by a file of
    // this user's (where this user may remove it; failed, naming its owner,
    // where not).  An entry there that is no regular file (a FIFO, a folder,
    // a link: no lock file could ever be taken there) is, as root, moved
    // aside under a name beside it (renamed, never followed or entered) and
    // a lock file made in its place, which the attempt's note tells; any
    // other user is refused, naming the entry's owner.
    bool replace_foreign = false;
};

// A lock file held by this process; released when it goes.
class HeldLock {
public:
    bool held() const { return fd_.valid(); }
    void release() { fd_.reset(); }

private:
    friend LockAttempt lock_file_at(int dir_fd, const std::string& name, const std::string& shown,
                                    const LockOptions& options, HeldLock& lock);
    Fd fd_;
};

// Takes the lock file at `path` without waiting: creates it when missing
// (0644 less the umask), and, when this user owns it, writes this process's
// ID into it.  The folder must exist.
LockAttempt lock_file(const std::filesystem::path& path, HeldLock& lock);
// The same for the file `name` in the open folder `dir_fd` (never through
// a link: the folder was reached safely, the name in it is not trusted).
// `shown` names the file in reasons.
LockAttempt lock_file_at(int dir_fd, const std::string& name, const std::string& shown, const LockOptions& options,
                         HeldLock& lock);

// Takes an exclusive lock on an open file (a device node) without waiting;
// the lock lasts as long as the descriptor stays open.
LockAttempt lock_open_file(int fd);

// The process holding a lock on the file at `path`, without taking it:
// nullopt when nobody holds one (or there is no such file), 0 when one is
// held by a process that cannot be told.
std::optional<long> lock_holder(const std::filesystem::path& path);
std::optional<long> lock_holder_at(int dir_fd, const std::string& name);

// Opens the folder for the lock files of every user (/run/lock): it is used
// only when it is a folder owned by root that is sticky or writable by root
// alone, so that nobody but root and a file's owner may remove a lock file
// in it.  False, with the reason, when not.
bool open_shared_lock_folder(const std::string& path, Fd& out, std::string& reason);

// A user as messages name one: the name, else the number.
std::string user_text(long uid);
// The user a process runs as, as messages name one; empty when not known.
std::string user_of_process(long pid);

}  // namespace orv7::platform
