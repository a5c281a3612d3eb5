// Tests that play another local user as root: the user is a forked child
// that has become uid 65534, and what a mistake could reach is compared as
// a snapshot of bytes, owner, group and mode.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "transfer_fixture.h"

namespace orv7::test {

inline constexpr uid_t other_user = 65534;   // "nobody": someone else on the machine
inline constexpr gid_t other_group = 65534;

inline bool root() { return ::geteuid() == 0; }

#define NEEDS_ROOT()                                                          \
    do {                                                                      \
        if (!::orv7::test::root()) GTEST_SKIP() << "needs root (a second user plants files)"; \
    } while (0)

// What a victim file is: its bytes, owner, group and mode (of the name
// itself, a link not followed).
struct Snapshot {
    bool exists = false;
    std::string bytes;
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
    bool operator==(const Snapshot&) const = default;
};

inline Snapshot snapshot(const std::filesystem::path& path) {
    Snapshot s;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return s;
    s.exists = true;
    s.uid = st.st_uid;
    s.gid = st.st_gid;
    s.mode = st.st_mode;
    if (S_ISREG(st.st_mode)) s.bytes = read_text(path);
    if (S_ISLNK(st.st_mode)) s.bytes = std::filesystem::read_symlink(path).string();
    return s;
}

inline std::ostream& operator<<(std::ostream& out, const Snapshot& s) {
    return out << (s.exists ? "" : "missing ") << "uid " << s.uid << " gid " << s.gid << " mode " << std::oct
               << s.mode << std::dec << " bytes " << s.bytes.size();
}

// Runs `plant` in a child process that has become the other user.
inline void as_other_user(const std::function<void()>& plant) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(other_group) != 0 || ::setuid(other_user) != 0) ::_exit(126);
        plant();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "planting as user " << other_user << " failed";
}

}  // namespace orv7::test
