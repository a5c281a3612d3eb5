/*
 * Resolves names one component at a time relative to open folders, so that links and folders are
 * checked as they are met. walk is the core: it keeps a descriptor of the folder it stands in and
 * calls itself on a link's target with the same hop count. open_folder turns the folder reached
 * into a Folder, while find_place walks the folder part of a name and handles the last part
 * itself, going round again when that is a link it may follow. Failures pass through refuse, which
 * sets the reason and errno together.
 */
#include "platform/paths.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace orv7::platform {

// Sticky alone is not enough: a folder of mode 1775 does not count as shared, so its links are
// followed whoever owns them. In a root-owned folder of mode 1777, a link of uid 1000 is followed
// when the effective uid is 1000 and refused when it is 0.
bool link_may_be_followed(const struct stat& folder, const struct stat& link) {
    const bool shared_sticky = (folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH);
    return !shared_sticky || link.st_uid == folder.st_uid || link.st_uid == ::geteuid();
}

const char* refused_link_text() {
    return "a symbolic link in a shared sticky folder, owned by another user: not followed";
}

namespace {

bool refuse(std::string& reason, int error, std::string text) {
    reason = std::move(text);
    // Set last, so that the string work above cannot disturb the errno the caller reads.
    errno = error;
    return false;
}

// "where: what", or just "what" for the name itself.
std::string at(const std::string& where, const std::string& what) {
    return where.empty() ? what : where + ": " + what;
}

// Empty and "." parts are dropped, so "a//b/./c/" gives a, b, c. ".." is kept, since the folder
// above is known only once the links before it have been walked.
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    // With no slash left, slash becomes the size and from passes it: "a/b" (size 3) takes from
    // through 0, 2 and 4. An empty path gives no parts, and the walk then stays at its start.
    while (from <= path.size()) {
        std::size_t slash = path.find('/', from);
        if (slash == std::string::npos) slash = path.size();
        std::string part = path.substr(from, slash - from);
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        from = slash + 1;
    }
    return parts;
}

// The text of the link `name` in `dir`.
bool read_link(int dir, const std::string& name, std::string& target) {
    std::vector<char> text(256);
    for (;;) {
        const ssize_t n = ::readlinkat(dir, name.c_str(), text.data(), text.size());
        if (n < 0) return false;
        // readlinkat cuts a long text short without an error, so a full buffer may hold only part
        // of it and the link is read again into a larger one.
        if (std::size_t(n) < text.size()) {
            target.assign(text.data(), std::size_t(n));
            return true;
        }
        if (text.size() > (1u << 16)) {
            errno = ENAMETOOLONG;
            return false;
        }
        text.resize(text.size() * 2);
    }
}

Fd open_start(const std::string& path, Fd relative_to) {
    // An absolute path begins at "/" even when a start is given, which lets an absolute link
    // target leave the link's folder.
    if (!path.empty() && path[0] == '/') return Fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (relative_to.valid()) return relative_to;
    return Fd(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// Walks `path` as folders from `start` (the current folder when invalid).
// `shown` is how the walked name reads in a reason.
// Each folder the walk stands in is put to `judge` (when given) first.
bool walk(const std::string& path, Fd start, bool create, int& hops, Fd& out, const std::string& shown,
          std::string& reason, const FolderJudge& judge) {
    Fd cur = open_start(path, std::move(start));
    if (!cur.valid()) return refuse(reason, errno, at(shown, std::strerror(errno)));
    // fstat of the open descriptor, not of the name, ties the verdict to the very folder the walk
    // will stand in.
    auto judged = [&](const Fd& folder) {
        if (!judge) return true;
        struct stat st {};
        if (::fstat(folder.get(), &st) != 0) return refuse(reason, errno, at(shown, std::strerror(errno)));
        std::string problem = judge(folder.get(), st);
        return problem.empty() || refuse(reason, EPERM, std::move(problem));
    };
    if (!judged(cur)) return false;
    std::string walked = !path.empty() && path[0] == '/' ? "/" : "";
    for (const std::string& part : components(path)) {
        if (!walked.empty() && walked.back() != '/') walked += '/';
        walked += part;
        // For a link's target the link goes in front: walking "up/down" for the link /tmp/x names
        // its first part as "/tmp/x (up)".
        const std::string where = shown.empty() || shown == path ? walked : shown + " (" + walked + ")";
        struct stat st {};
        if (::fstatat(cur.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT || !create || part == "..")
                return refuse(reason, errno, at(where, std::strerror(errno)));
            if (::mkdirat(cur.get(), part.c_str(), 0755) != 0 && errno != EEXIST)
                return refuse(reason, errno, at(where, std::strerror(errno)));
            // Looked at again even after EEXIST: another process may have made the name in
            // between, and a link or a file there has to meet the checks below.
            if (::fstatat(cur.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                return refuse(reason, errno, at(where, std::strerror(errno)));
        }
        if (S_ISLNK(st.st_mode)) {
            // The folder's owner matters for a link alone.
            struct stat folder {};
            if (::fstat(cur.get(), &folder) != 0) return refuse(reason, errno, at(where, std::strerror(errno)));
            if (!link_may_be_followed(folder, st)) return refuse(reason, ELOOP, at(where, refused_link_text()));
            // hops is shared with the nested walks and with find_place, so the limit covers the
            // whole name: the 41st link is refused.
            if (++hops > most_link_hops) return refuse(reason, ELOOP, at(where, std::strerror(ELOOP)));
            std::string target;
            if (!read_link(cur.get(), part, target)) return refuse(reason, errno, at(where, std::strerror(errno)));
            Fd from(::fcntl(cur.get(), F_DUPFD_CLOEXEC, 0));
            if (!from.valid()) return refuse(reason, errno, at(where, std::strerror(errno)));
            Fd reached;
            // The nested walk judges the folder it reaches and sets reason and errno when it
            // fails, so neither is done again here. With create, folders missing from the link's
            // target are made too.
            if (!walk(target, std::move(from), create, hops, reached, where, reason, judge)) return false;
            cur = std::move(reached);
            continue;
        }
        if (!S_ISDIR(st.st_mode)) return refuse(reason, ENOTDIR, at(where, "is not a folder"));
        // O_NOFOLLOW: a folder swapped for a link since the look is refused,
        // never followed.
        Fd next(::openat(cur.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) {
            if (errno == ENOTDIR || errno == ELOOP) return refuse(reason, EAGAIN, at(where, "changed while it was walked"));
            return refuse(reason, errno, at(where, std::strerror(errno)));
        }
        // Judged before it becomes cur, so that no part is looked up or made below a refused
        // folder.
        if (!judged(next)) return false;
        cur = std::move(next);
    }
    out = std::move(cur);
    return true;
}

// A folder descriptor that can also list and flush the folder, where this
// user may read it; a path-only one serves openat all the same.
bool finish_folder(Fd path_fd, Folder& out, const std::string& shown, std::string& reason) {
    // Opening "." from the descriptor reaches the same folder without going back to its name.
    Fd readable(::openat(path_fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    out.fd = readable.valid() ? std::move(readable) : std::move(path_fd);
    if (::fstat(out.fd.get(), &out.st) != 0) return refuse(reason, errno, at(shown, std::strerror(errno)));
    return true;
}

// The folder part and the last part of a name ("a/b/c" -> "a/b", "c";
// "c" -> ".", "c"; "/c" -> "/", "c").
std::pair<std::string, std::string> split_name(const std::string& name) {
    std::string path = name;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // Trailing slashes are gone by now, so "a/b//" gives "a" and "b". "/" alone gives "/" and an
    // empty last part, which find_place refuses as a folder.
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

bool on_proc(int fd) {
    struct statfs fs {};
    return ::fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

}  // namespace

bool open_folder(const std::string& path, bool create_missing, Folder& out, std::string& reason,
                 const FolderJudge& judge) {
    reason.clear();
    int hops = 0;
    Fd reached;
    // Folders already made stay when a later part is refused.
    if (!walk(path, Fd(), create_missing, hops, reached, path, reason, judge)) return false;
    return finish_folder(std::move(reached), out, path, reason);
}

namespace {

// Each round settles one candidate for the last part: it is missing, it is no link, it is a link
// of /proc's, or its target supplies dir and base for the next round.
bool find_place(const std::string& name, bool follow_last, NamePlace& out, std::string& reason,
                const FolderJudge& judge) {
    int hops = 0;
    std::string hop;   // empty while the name itself is looked at
    auto [dir, base] = split_name(name);
    Fd from;
    for (;;) {
        if (base.empty() || base == "." || base == "..") return refuse(reason, EISDIR, at(hop, "is a folder"));
        Fd reached;
        if (!walk(dir, std::move(from), false, hops, reached, hop.empty() ? dir : hop, reason, judge)) return false;
        if (!finish_folder(std::move(reached), out.folder, dir, reason)) return false;
        struct stat st {};
        if (::fstatat(out.folder.fd.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return refuse(reason, errno, at(hop, std::strerror(errno)));
            // A missing name is a valid answer only for the name itself, where a caller may want
            // to make the file. Behind a link it is refused.
            if (!hop.empty()) return refuse(reason, ENOENT, at(hop, "is a symbolic link to nothing"));
            out.base = base;
            return true;
        }
        if (!S_ISLNK(st.st_mode)) {
            out.base = base;
            out.exists = true;
            out.found = st;
            return true;
        }
        if (!follow_last) return refuse(reason, ELOOP, at(hop, "is a symbolic link"));
        if (!link_may_be_followed(out.folder.st, st)) return refuse(reason, ELOOP, at(hop, refused_link_text()));
        if (++hops > most_link_hops) return refuse(reason, ELOOP, at(hop, std::strerror(ELOOP)));
        // The system's own links (/dev/stdin -> /proc/self/fd/0 -> pipe:[…])
        // name no path: there the system follows, as nothing else could
        // have put a link into /proc.
        if (on_proc(out.folder.fd.get())) {
            // Without O_NOFOLLOW the system goes through the link, so found describes what it
            // leads to, not the link. O_PATH looks without opening that for reading.
            Fd self(::openat(out.folder.fd.get(), base.c_str(), O_PATH | O_CLOEXEC));
            if (!self.valid() || ::fstat(self.get(), &st) != 0) return refuse(reason, errno, std::strerror(errno));
            out.base = base;
            out.exists = true;
            out.found = st;
            out.system_link = true;
            return true;
        }
        std::string target;
        if (!read_link(out.folder.fd.get(), base, target)) return refuse(reason, errno, std::strerror(errno));
        // The chain grows for the reasons: in.txt linked to a, and a to b, reads "in.txt -> a ->
        // b".
        hop = hop.empty() ? name : hop;
        hop += " -> " + target;
        auto [next_dir, next_base] = split_name(target);
        dir = next_dir;
        base = next_base;
        // The next target is relative to the folder holding this link; a bare "b" splits into "."
        // and "b" and so stays there.
        from = Fd(::fcntl(out.folder.fd.get(), F_DUPFD_CLOEXEC, 0));
        if (!from.valid()) return refuse(reason, errno, std::strerror(errno));
    }
}

}  // namespace

bool find_name(const std::string& name, bool follow_last, NamePlace& out, std::string& reason,
               const FolderJudge& judge) {
    reason.clear();
    out = NamePlace{};
    if (!find_place(name, follow_last, out, reason, judge)) return false;
    // "name/" names a folder, as the system reads it: never a file to be
    // read or written.
    if (name.size() > 1 && name.back() == '/') {
        // Tested first because found is filled only when something exists.
        if (!out.exists) return refuse(reason, ENOENT, std::strerror(ENOENT));
        if (S_ISDIR(out.found.st_mode)) return refuse(reason, EISDIR, "is a folder");
        return refuse(reason, ENOTDIR, "is not a folder");
    }
    return true;
}

int open_input_file(const std::string& name, std::string& reason) {
    NamePlace place;
    if (!find_name(name, true, place, reason)) return -1;
    if (!place.exists) return refuse(reason, ENOENT, std::strerror(ENOENT)), -1;
    // A FIFO's open waits for its writer, as the operator asked for it.
    const int flags = O_RDONLY | O_NOCTTY | O_CLOEXEC | (place.system_link ? 0 : O_NOFOLLOW);
    // O_NOFOLLOW is left off only for a link of /proc's, which must be followed here. Elsewhere
    // base was seen to be no link, so one put there since makes the open fail.
    Fd fd(::openat(place.folder.fd.get(), place.base.c_str(), flags));
    if (!fd.valid()) return refuse(reason, errno, std::strerror(errno)), -1;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return refuse(reason, errno, std::strerror(errno)), -1;
    if (S_ISDIR(st.st_mode)) return refuse(reason, EISDIR, std::strerror(EISDIR)), -1;
    // Device and inode must match what the walk saw; a file put in its place before the open is
    // refused.
    if (!place.system_link && (st.st_dev != place.found.st_dev || st.st_ino != place.found.st_ino))
        return refuse(reason, EAGAIN, "changed while it was opened"), -1;
    // The caller now owns the descriptor and has to close it.
    return fd.release();
}

}  // namespace orv7::platform
