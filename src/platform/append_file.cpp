#include "platform/append_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fd.h"
#include "platform/files.h"
#include "platform/final_name.h"

namespace orv7::platform {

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

}  // namespace orv7::platform
