#include "platform/final_name.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/lock_file.h"

namespace orv7::platform {

namespace {

bool refuse(std::string& reason, int error, std::string text) {
    reason = std::move(text);
    errno = error;
    return false;
}

}  // namespace

std::string not_to_fill(const struct stat& file) {
    return "belongs to " + user_text(long(file.st_uid)) +
           ", in a sticky folder others may write: an output there must be this user's or the folder owner's";
}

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

}  // namespace orv7::platform
