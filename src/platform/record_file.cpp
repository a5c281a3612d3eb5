#include "platform/record_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fd.h"
#include "platform/files.h"
#include "platform/lock_file.h"
#include "platform/path_trust.h"

namespace orv7::platform {

namespace {

int refuse(std::string& reason, int error, const char* why) {
    reason = why;
    errno = error;
    return -1;
}

}  // namespace

int open_record_file(const std::string& name, std::string& reason) {
    reason.clear();
    if (!usable_name(name)) return refuse(reason, EINVAL, "is not a usable name");
    // Every folder from "/" judged: one that someone else may write could
    // have the line's records written anywhere it likes.
    PathVerdict place = trusted_path(name, PathFor::followed_file);
    if (!place.trusted) {
        reason = place.reason;
        errno = place.folder_refused ? EACCES : place.error;
        return -1;
    }
    const Fd dir_fd = std::move(place.folder.fd);
    const std::string& base = place.base;
    struct stat found {};
    bool exists = false;
    if (::fstatat(dir_fd.get(), base.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0) {
        exists = true;
        if (S_ISDIR(found.st_mode)) return refuse(reason, EISDIR, "is a folder");
        if (!S_ISREG(found.st_mode)) return refuse(reason, EINVAL, "is not a regular file");
    } else if (errno != ENOENT) {
        const int error = errno;
        return refuse(reason, error, std::strerror(error));
    }
    // No link at the resolved name (O_NOFOLLOW), and a FIFO must not block the run.
    int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    bool created = false;
    Fd fd;
    if (!exists) {
        fd = Fd(::openat(dir_fd.get(), base.c_str(), flags | O_CREAT | O_EXCL, 0644));
        created = fd.valid();
    }
    if (!fd.valid() && (exists || errno == EEXIST)) fd = Fd(::openat(dir_fd.get(), base.c_str(), flags));
    if (!fd.valid()) {
        const int error = errno;
        return refuse(reason, error, error == ELOOP ? "is a symbolic link" : std::strerror(error));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        const int error = errno;
        return refuse(reason, error, std::strerror(error));
    }
    if (!S_ISREG(st.st_mode)) return refuse(reason, EINVAL, "is not a regular file");
    // What was found by name is what was opened (nothing swapped in between).
    if (exists && !created && (st.st_dev != found.st_dev || st.st_ino != found.st_ino))
        return refuse(reason, EINVAL, "was replaced while it was opened");
    // A second name elsewhere would let whoever holds it read or cut the
    // line's records; a file of another user's is that user's to change.
    if (st.st_nlink != 1) return refuse(reason, EMLINK, "has more than one link (a hard link to it stands elsewhere)");
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        reason = "belongs to " + user_text(long(st.st_uid)) + ": the record file must be the runner's or root's";
        errno = EPERM;
        return -1;
    }
    if (created) {
        // 0644 whatever the umask: the line's tools read the records.  The
        // folder is flushed so that the name survives a power cut with its
        // first record.
        if (::fchmod(fd.get(), 0644) != 0 || ::fsync(dir_fd.get()) != 0) {
            const int error = errno;
            return refuse(reason, error, std::strerror(error));
        }
    }
    // Back to blocking writes.
    if (::fcntl(fd.get(), F_SETFL, O_APPEND) != 0) {
        const int error = errno;
        return refuse(reason, error, std::strerror(error));
    }
    return fd.release();
}

int append_record_signal_safe(int fd, const char* bytes, std::size_t size) {
    const int saved_errno = errno;
    int error = 0;
    struct stat before {};
    const bool sized = ::fstat(fd, &before) == 0;
    // Room first, where the file system can promise it: a full disk then
    // refuses the line before any of it is written.
    if (sized && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, before.st_size, off_t(size)) != 0 &&
        (errno == ENOSPC || errno == EDQUOT || errno == EFBIG))
        error = errno;
    if (error == 0) {
        ssize_t n;
        do {
            n = ::write(fd, bytes, size);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            error = errno;
        } else if (std::size_t(n) != size) {
            error = ENOSPC;
            // A piece of a line would spoil the next record too: cut it off
            // when the file grew by exactly that piece (no other writer came).
            struct stat after {};
            if (sized && n > 0 && ::fstat(fd, &after) == 0 && after.st_size == before.st_size + n)
                (void)!::ftruncate(fd, before.st_size);
        } else if (::fsync(fd) != 0) {
            error = errno;
        }
    }
    errno = saved_errno;
    return error;
}

}  // namespace orv7::platform
