// Whether a table, and the folders it names, may be trusted.
#include "hosts/table_trust.h"

#include "hosts/manager_table.h"
#include "hosts/table_words.h"
#include "platform/fd.h"
#include "platform/path_trust.h"
#include "platform/shown_name.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orv7::hosts {

namespace fs = std::filesystem;

std::optional<fs::path> find_manager_table() {
    for (const char* candidate : {"scsimgr.conf", "/etc/scsimgr.conf"}) {
        // Whatever stands at the name, a link included, is the table (and
        // is then refused as untrusted): never a reason to look further.
        struct stat st {};
        if (::lstat(candidate, &st) == 0) return fs::path(candidate);
    }
    return std::nullopt;
}

std::string trust_problem(const struct stat& st, bool root_only) {
    const uid_t me = ::geteuid();
    if (st.st_uid != 0 && (root_only || st.st_uid != me))
        return "owned by user " + std::to_string(st.st_uid) + (root_only ? ", not by root" : ", neither by root nor by user " + std::to_string(me));
    if (st.st_mode & S_IWOTH) return "writable by others";
    if (st.st_mode & S_IWGRP) return "writable by its group";
    return {};
}

void check_trusted_folder(int dir_fd, const fs::path& dir, const std::string& table_file, int line) {
    // The folder that was opened is judged, not whatever its name leads to
    // by now.
    struct stat st {};
    if (::fstat(dir_fd, &st) != 0)
        throw TableError(table_file, line, "folder " + shown(dir.string()) + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) throw TableError(table_file, line, shown(dir.string()) + " is not a folder");
    const std::string problem = trust_problem(st, false);
    if (!problem.empty())
        throw TableError(table_file, line, "folder " + shown(dir.string()) + " is not trusted: " + problem);
}

platform::Folder open_trusted_folder(const fs::path& dir, const std::string& table_file, int line) {
    // A folder made here is its owner's alone, whatever the umask: it must
    // pass the trust test.  (Nothing else runs while the table is read.)
    const mode_t mask = ::umask(022);
    ::umask(mask | 022);
    // Every folder on the way is judged, from "/": one that another user
    // may write would let them put a folder of their own under this one's
    // name.
    platform::PathVerdict reached = platform::trusted_path(dir.string(), platform::PathFor::made_folder);
    ::umask(mask);
    if (!reached.trusted) {
        throw TableError(table_file, line,
                         reached.folder_refused ? platform::shown_name(reached.reason)
                                : "folder " + shown(dir.string()) + " cannot be used: " + platform::shown_name(reached.reason));
    }
    check_trusted_folder(reached.folder.fd.get(), dir, table_file, line);
    return std::move(reached.folder);
}

std::string trusted_table_text(const fs::path& file, const std::string& name) {
    // Reached by the walk from "/", every folder on the way judged: a
    // folder part that another user may swap could hand over any table.
    const platform::PathVerdict place = platform::trusted_path(file.string(), platform::PathFor::file);
    if (!place.trusted) {
        if (place.folder_refused) throw TableError(name, 0, platform::shown_name(place.reason));
        if (place.error == ELOOP) throw TableError(name, 0, "not trusted: " + platform::shown_name(place.reason));
        throw TableError(name, 0, "cannot be read: " + platform::shown_name(place.reason));
    }
    const platform::Fd fd(::openat(place.folder.fd.get(), place.base.c_str(),
                                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) {
        const int error = errno;
        if (error == ELOOP) throw TableError(name, 0, "not trusted: is a symbolic link");
        throw TableError(name, 0, std::string("cannot be read: ") + std::strerror(error));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw TableError(name, 0, std::string("cannot be read: ") + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) throw TableError(name, 0, "is a folder, not a table");
    if (!S_ISREG(st.st_mode)) throw TableError(name, 0, "not trusted: is not a regular file");
    if (st.st_size > off_t(largest_table)) throw TableError(name, 0, "not trusted: larger than 1 MiB");
    // A second name in a folder someone else may write would be theirs to
    // keep pointing at whatever root's table says next.
    if (st.st_nlink != 1) throw TableError(name, 0, "not trusted: has more than one name (a hard link)");
    const std::string problem = trust_problem(st, file == fs::path("/etc/scsimgr.conf"));
    if (!problem.empty()) throw TableError(name, 0, "not trusted: " + problem);
    ::fcntl(fd.get(), F_SETFL, 0);
    std::string text;
    char piece[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw TableError(name, 0, std::string("read error: ") + std::strerror(errno));
        if (n == 0) break;
        text.append(piece, std::size_t(n));
        // A table that grows while it is read is no table either.
        if (text.size() > largest_table) throw TableError(name, 0, "not trusted: larger than 1 MiB");
    }
    return text;
}

}  // namespace orv7::hosts
