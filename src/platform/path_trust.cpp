#include "platform/path_trust.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/lock_file.h"

namespace orv7::platform {

namespace {

// The absolute path of an open folder as the system names it, for reasons
// (what the walk spelt when /proc cannot tell).
std::string path_of(int fd, const std::string& fallback) {
    std::vector<char> text(4096);
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), text.data(), text.size());
    if (n <= 0 || std::size_t(n) >= text.size() || text[0] != '/') return fallback;
    return std::string(text.data(), std::size_t(n));
}

std::string user_named(long uid) {
    const std::string name = user_text(uid);
    return "user " + std::to_string(uid) + (name == std::to_string(uid) ? "" : " (" + name + ")");
}

}  // namespace

long sudo_user() {
    if (::geteuid() != 0) return -1;
    const char* text = std::getenv("SUDO_UID");
    if (!text || !*text) return -1;
    char* end = nullptr;
    errno = 0;
    const unsigned long uid = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || text[0] == '-' || uid >= 0xFFFFFFFFul) return -1;
    return long(uid);
}

std::string folder_on_the_way_problem(const struct stat& st, const std::string& shown) {
    const long me = long(::geteuid());
    const long owner = long(st.st_uid);
    // A folder that passes costs no words: the owner's name (a look into
    // the user database) is for a refusal alone, and the sudo user (one
    // more system call) only for a folder neither root's nor ours.
    const bool owner_allowed = owner == 0 || owner == me || owner == sudo_user();
    if (owner_allowed && ((st.st_mode & S_ISVTX) || !(st.st_mode & (S_IWOTH | S_IWGRP)))) return {};
    const long sudo = sudo_user();
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    const std::string head = "folder " + shown + " is not trusted: owned by " + user_named(owner) + ", mode " + mode;
    if (owner != 0 && owner != me && owner != sudo) {
        std::string allowed = "root";
        if (me != 0) allowed += " or " + user_named(me);
        if (sudo >= 0 && sudo != 0) allowed += " or " + user_named(sudo) + ", who ran sudo,";
        return head + "; only " + allowed + " may own it";
    }
    if (st.st_mode & S_ISVTX) return {};
    if (st.st_mode & S_IWOTH) return head + "; writable by others and not sticky";
    if (st.st_mode & S_IWGRP) return head + "; writable by its group and not sticky";
    return {};
}

PathVerdict trusted_path(const std::string& path, PathFor what) {
    PathVerdict verdict;
    if (path.empty()) {
        verdict.reason = "an empty path";
        return verdict;
    }
    // A relative path is walked from "/" as the path it names from here,
    // so that the folders above the working folder are judged too.
    std::string walked = path;
    if (path[0] != '/') {
        std::vector<char> here(4096);
        while (!::getcwd(here.data(), here.size())) {
            if (errno != ERANGE || here.size() > (1u << 20)) {
                verdict.reason = std::string("the working folder cannot be named: ") + std::strerror(errno);
                return verdict;
            }
            here.resize(here.size() * 2);
        }
        walked = here.data();
        if (walked.empty() || walked[0] != '/') {
            verdict.reason = "the working folder cannot be named (it is not reachable from /)";
            return verdict;
        }
        if (walked.back() != '/') walked += '/';
        walked += path;
    }
    const FolderJudge judge = [&](int fd, const struct stat& st) {
        // The folder's path (read back from the system) only when it is refused.
        if (folder_on_the_way_problem(st, std::string()).empty()) return std::string();
        std::string problem = folder_on_the_way_problem(st, path_of(fd, walked));
        if (!problem.empty()) verdict.folder_refused = true;
        return problem;
    };
    if (what == PathFor::file || what == PathFor::followed_file) {
        NamePlace place;
        if (!find_name(walked, what == PathFor::followed_file, place, verdict.reason, judge)) {
            verdict.error = errno;
            return verdict;
        }
        verdict.folder = std::move(place.folder);
        verdict.base = std::move(place.base);
    } else if (!open_folder(walked, what == PathFor::made_folder, verdict.folder, verdict.reason, judge)) {
        verdict.error = errno;
        return verdict;
    }
    verdict.trusted = true;
    return verdict;
}

}  // namespace orv7::platform
