// Tests that play another local user as root: the user is a forked child
// that has become uid 65534, and what a mistake could reach is compared as
// a snapshot of bytes, owner, group and mode.  Shared by the unit, the
// end-to-end and the iSCSI tests.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "support/files.h"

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

// Runs `act` in a child process that has become the other user, waits for
// it and gives its exit status (126: it could not become that user, 125: it
// did not exit, 124: `act` threw).  Whatever `act` does, the child ends
// there: it never goes on running the test as the other user.
inline int other_user_status(const std::function<int()>& act) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(other_group) != 0 || ::setuid(other_user) != 0) ::_exit(126);
        int status = 124;
        try {
            status = act();
        } catch (...) {
        }
        ::_exit(status);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 125;
}

// Runs `plant` as the other user; it must get through.
inline void as_other_user(const std::function<void()>& plant) {
    ASSERT_EQ(other_user_status([&] {
                  plant();
                  return 0;
              }),
              0)
        << "planting as user " << other_user << " failed";
}

// A child of the other user's that holds the lock file `path` (opened with
// O_CREAT and `flags`) until it is destroyed.
class OtherUsersHolder {
public:
    explicit OtherUsersHolder(const std::filesystem::path& path, int flags = O_NOFOLLOW) {
        if (::pipe(ready_) != 0 || ::pipe(done_) != 0) return;
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::setgid(other_group) != 0 || ::setuid(other_user) != 0) ::_exit(126);
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | flags, 0644);
            char c = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
            if (::write(ready_[1], &c, 1) != 1) ::_exit(1);
            if (::read(done_[0], &c, 1) < 0) ::_exit(1);
            ::_exit(0);
        }
        char c = 0;
        holding_ = ::read(ready_[0], &c, 1) == 1 && c == 'y';
    }
    ~OtherUsersHolder() {
        if (pid_ > 0) {
            if (::write(done_[1], "x", 1) != 1) ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int fd : {ready_[0], ready_[1], done_[0], done_[1]}) ::close(fd);
    }
    OtherUsersHolder(const OtherUsersHolder&) = delete;
    OtherUsersHolder& operator=(const OtherUsersHolder&) = delete;
    bool holding() const { return holding_; }
    pid_t pid() const { return pid_; }

private:
    int ready_[2] = {-1, -1}, done_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool holding_ = false;
};

}  // namespace orv7::test
