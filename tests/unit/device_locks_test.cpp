// One run per device: the lock files and their holder, the claims of the
// emulated and iSCSI backends, and a held target ending the run before
// anything is sent to it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <utility>

#include "console/messages.h"
#include "hosts/device_lock.h"
#include "hosts/factories.h"
#include "platform/lock_file.h"
#include "platform/test_seams.h"
#include "scsi/commands.h"
#include "scsi/device_locks.h"
#include "scsi_bus_fixture.h"
#include "state/settings.h"
#include "support/other_user.h"
#include "support/request_result.h"
#include "support/silent_portal.h"

namespace orv7::test {
namespace {

using platform::LockAttempt;
using Kind = hosts::TargetClaim::Kind;

// lstat looks at the name itself, so a symbolic link gives its own mode and not its target's. The
// mask keeps the sticky and set-ID bits beside the permissions.
unsigned mode_bits(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// What the code under test writes on standard error meanwhile.
class StderrCapture {
public:
    // Works on the descriptor, so output that bypasses stdio is caught as well. The flush comes
    // first, or text buffered earlier would land in the capture.
    StderrCapture() {
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(::fileno(file_), STDERR_FILENO);
    }
    ~StderrCapture() { restore(); }
    // Ends the capture before reading, since the flush in restore() is what brings buffered text
    // into the file. The duplicated descriptor shares the file's position, which stands at the end
    // after the writes, hence the rewind.
    std::string text() {
        restore();
        std::rewind(file_);
        std::string s;
        for (int c; (c = std::fgetc(file_)) != EOF;) s.push_back(char(c));
        return s;
    }

private:
    // Runs once: saved_ turns to -1, so the destructor does nothing after text() has already put
    // standard error back.
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    std::FILE* file_ = nullptr;
    int saved_ = -1;
};

class LockFile : public FreshProgram {};

TEST_F(LockFile, OneHolderAtATimeNamedByItsProcess) {
    const fs::path path = dir / ".orv7-4.lock";
    EXPECT_FALSE(platform::lock_holder(path)) << "no file, no holder";

    platform::HeldLock first;
    const LockAttempt a = platform::lock_file(path, first);
    ASSERT_EQ(a.kind, LockAttempt::Kind::taken) << a.reason;
    EXPECT_TRUE(first.held());
    EXPECT_EQ(read_text(path), std::to_string(::getpid()) + "\n") << "the holder's process ID, for people";
    EXPECT_EQ(mode_bits(path), 0644u);

    // Another open of the same file is another claimant, even in this process.
    platform::HeldLock second;
    const LockAttempt b = platform::lock_file(path, second);
    EXPECT_EQ(b.kind, LockAttempt::Kind::held);
    EXPECT_EQ(b.holder, long(::getpid()));
    EXPECT_FALSE(second.held());
    EXPECT_EQ(platform::lock_holder(path), std::optional<long>(::getpid()));

    first.release();
    // The file still exists here, so its presence alone doesn't count as a holder; only a lock in
    // force does.
    EXPECT_FALSE(platform::lock_holder(path)) << "released with its descriptor";
    EXPECT_EQ(platform::lock_file(path, second).kind, LockAttempt::Kind::taken);
    EXPECT_TRUE(fs::exists(path)) << "the lock file stays between runs";
}

TEST_F(LockFile, HeldByAnotherProcessNamesThatProcess) {
    const fs::path path = dir / "held.lock";
    // Two pipes put the processes in step: `ready` tells the parent that the child has tried the
    // lock, and `done` keeps the child alive, and the lock with it, until the parent has looked.
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    // Output still buffered at the fork would exist in both processes and could be written twice.
    // The child leaves by _exit for the same reason, and so that it runs none of the test
    // framework's own ending.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        platform::HeldLock lock;
        const bool taken = platform::lock_file(path, lock).kind == LockAttempt::Kind::taken;
        char c = taken ? 'y' : 'n';
        if (::write(ready[1], &c, 1) != 1) _exit(1);
        // Blocks until the parent writes its byte. The lock is not released by hand afterwards:
        // _exit skips the destructor of `lock`, so it is the end of the process that must free it.
        if (::read(done[0], &c, 1) < 0) _exit(1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    platform::HeldLock lock;
    const LockAttempt got = platform::lock_file(path, lock);
    EXPECT_EQ(got.kind, LockAttempt::Kind::held);
    EXPECT_EQ(got.holder, long(child));
    EXPECT_EQ(platform::lock_holder(path), std::optional<long>(child));
    ASSERT_EQ(::write(done[1], "x", 1), 1);
    int status = 0;
    // The child must be gone before the next attempt, which would otherwise race with its exit and
    // might still find the lock held.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(platform::lock_file(path, lock).kind, LockAttempt::Kind::taken) << "a run that ended holds nothing";
    for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

// A lock file planted as something else is refused, and whatever it points
// at stays as it was.
TEST_F(LockFile, OnlyARegularFileWithOneNameIsUsed) {
    // Both the text and the mode are witnesses. Taking a lock writes the process ID and leaves
    // mode 0644, as the first test shows, so working through a link would alter "secret" or 0600.
    const fs::path victim = dir / "victim";
    write_text(victim, "secret");
    ::chmod(victim.c_str(), 0600);
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
        const char* reason;
    };
    const Case cases[] = {
        {"symbolic link", [&](const fs::path& p) { fs::create_symlink(victim, p); }, "symbolic link"},
        {"dangling link", [&](const fs::path& p) { fs::create_symlink(dir / "nowhere", p); }, "symbolic link"},
        {"hard link", [&](const fs::path& p) { fs::create_hard_link(victim, p); }, "more than one name"},
        {"FIFO", [&](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, "not a regular file"},
        {"folder", [&](const fs::path& p) { fs::create_directory(p); }, "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / (std::string(c.name) + ".lock");
        c.plant(path);
        platform::HeldLock lock;
        // Opening a FIFO for writing waits for a reader unless the open is non-blocking, and no
        // reader exists here. The time limit covers that case; the others pass it easily.
        const auto start = std::chrono::steady_clock::now();
        const LockAttempt got = platform::lock_file(path, lock);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "no wait on a FIFO";
        EXPECT_EQ(got.kind, LockAttempt::Kind::failed);
        EXPECT_NE(got.reason.find(c.reason), std::string::npos) << got.reason;
        EXPECT_FALSE(lock.held());
        EXPECT_EQ(read_text(victim), "secret");
        EXPECT_EQ(mode_bits(victim), 0600u);
    }
    // An open with O_CREAT that follows a dangling link creates the file it points at, so the
    // absent target shows that the link was not followed.
    EXPECT_FALSE(fs::exists(dir / "nowhere")) << "a dangling link creates nothing";
}

uid_t owner_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_uid;
}

// A folder as /run/lock is (root's, sticky, open to all), where the other
// user plants lock files of their own, and the iSCSI backend's options.
class SharedLocks : public FreshProgram {
protected:
    // The skip leaves SetUp before the folder is opened, but TearDown still runs; that is why
    // `folder` starts at -1 and is tested before the close. Modes are set by chmod because the
    // umask cuts those given at creation, and 0755 on `dir` lets the other user reach the shared
    // folder.
    void SetUp() override {
        FreshProgram::SetUp();
        if (!root()) GTEST_SKIP() << "the other user is played by a child of root's";
        ::chmod(dir.c_str(), 0755);
        shared = dir / "run-lock";
        fs::create_directory(shared);
        ::chmod(shared.c_str(), 01777);
        folder = ::open(shared.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(folder, 0);
        options.mode = 0644;
        options.replace_foreign = true;
    }
    void TearDown() override {
        // The seam functions set by the tests capture locals of the test body by reference, so
        // they must not stay installed once the test is over.
        platform::set_lock_seam(nullptr);
        if (folder >= 0) ::close(folder);
        FreshProgram::TearDown();
    }
    // Plays one run's attempt. The file is found by `name` within the open folder, while shown()
    // supplies the full path expected in messages. Calls with different HeldLock objects stand for
    // different runs, though they share this process's ID.
    LockAttempt take(platform::HeldLock& lock) { return platform::lock_file_at(folder, name, shown(), options, lock); }
    std::string shown() const { return (shared / name).string(); }
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& e : fs::directory_iterator(shared)) found.push_back(e.path().filename().string());
        return found;
    }
    // The other user makes the lock file before any run does.
    void plant() {
        // Runs in the other user's process and reports by exit status, 0 for success. O_EXCL makes
        // sure that the file is newly made and so really theirs. Its "1" is a process ID that a
        // successful lock has to replace.
        ASSERT_EQ(other_user_status([&] {
                      const int fd = ::open((shared / name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                      return fd >= 0 && ::write(fd, "1\n", 2) == 2 ? 0 : 1;
                  }),
                  0);
        ASSERT_EQ(owner_of(shared / name), other_user);
    }

    fs::path shared;
    int folder = -1;
    std::string name = "orv7dl-device.lock";
    platform::LockOptions options;
};

// The other user makes the lock file, run A locks it, the user deletes what
// stands at the name, run B locks: B must find A's lock, not a new file.
TEST_F(SharedLocks, FileTheOtherUserMadeIsReplacedSoTheyCannotRemoveTheLock) {
    plant();
    platform::HeldLock a;
    // replace_foreign is set, and nobody holds the planted file, so the attempt puts a file of
    // root's at the name instead of locking the one found there.
    const LockAttempt got = take(a);
    ASSERT_EQ(got.kind, LockAttempt::Kind::taken) << got.reason;
    EXPECT_EQ(owner_of(shared / name), 0u) << "the run's own file stands at the name";
    EXPECT_EQ(mode_bits(shared / name), 0644u);
    EXPECT_EQ(read_text(shared / name), std::to_string(::getpid()) + "\n");
    EXPECT_EQ(names(), std::vector<std::string>{name}) << "nothing else is left in the folder";

    EXPECT_EQ(other_user_status([&] { return ::unlink((shared / name).c_str()) == 0 ? 0 : 1; }), 1)
        << "the user cannot delete root's file in a sticky folder";
    platform::HeldLock b;
    const LockAttempt second = take(b);
    EXPECT_EQ(second.kind, LockAttempt::Kind::held);
    EXPECT_EQ(second.holder, long(::getpid()));
    EXPECT_EQ(second.holder_user, platform::user_text(0));
    EXPECT_FALSE(b.held());
}

TEST_F(SharedLocks, FileTheOtherUserHoldsIsInUseNamingThatUser) {
    // The same options as in the test before, but now the foreign file is locked. It must not be
    // replaced: a new file at the name would let a second run lock it while the first still holds
    // the old one.
    OtherUsersHolder holder(shared / name);
    ASSERT_TRUE(holder.holding());
    platform::HeldLock lock;
    const LockAttempt got = take(lock);
    EXPECT_EQ(got.kind, LockAttempt::Kind::held);
    EXPECT_EQ(got.holder, long(holder.pid()));
    EXPECT_EQ(got.holder_uid, long(other_user));
    EXPECT_EQ(got.holder_user, platform::user_text(other_user));
    EXPECT_NE(got.holder_user, "") << "a name or the number";
    EXPECT_FALSE(lock.held());
    EXPECT_EQ(owner_of(shared / name), other_user) << "a held file is left as it is";

    // What the operator reads.
    hosts::TargetClaim claim;
    // Filled by hand from the lock attempt, so the wording is checked without a backend. The
    // numbers 2 and 5 are simply the adapter and target passed to refusal_line.
    claim.kind = Kind::held;
    claim.holder = got.holder;
    claim.holder_user = got.holder_user;
    claim.lock = shown();
    EXPECT_EQ(scsi::refusal_line(2, 5, claim), "target 2:5 is in use by process " + std::to_string(holder.pid()) +
                                                   " (user " + got.holder_user + ", " + shown() +
                                                   "); nothing was sent to it");
}

// A runner who may not remove another user's file is refused, naming its
// owner: here the runner is the other user and the file belongs to a third.
TEST_F(SharedLocks, FileThatCannotBeReplacedIsRefusedNamingItsOwner) {
    constexpr uid_t third = 65533;
    write_text(shared / name, "");
    ASSERT_EQ(::chown((shared / name).c_str(), third, third), 0);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // The attempt happens in another process, so its findings have to be carried back: the reason
    // through the pipe, the outcome as the status. 0 means refused as expected, 2 any other
    // outcome, 3 that the reason was not written whole.
    const int status = other_user_status([&] {
        platform::HeldLock lock;
        const LockAttempt got = take(lock);
        const std::string said = got.reason;
        if (::write(pipe_fds[1], said.data(), said.size()) != ssize_t(said.size())) return 3;
        return got.kind == LockAttempt::Kind::failed ? 0 : 2;
    });
    ::close(pipe_fds[1]);
    std::string reason(512, '\0');
    const ssize_t n = ::read(pipe_fds[0], reason.data(), reason.size());
    ::close(pipe_fds[0]);
    // Cuts the buffer to what arrived. A failed read gives -1, which becomes an empty reason
    // instead of a huge size.
    reason.resize(std::size_t(std::max<ssize_t>(n, 0)));
    EXPECT_EQ(status, 0) << reason;
    EXPECT_NE(reason.find(shown() + " belongs to user " + platform::user_text(third)), std::string::npos) << reason;
    EXPECT_EQ(owner_of(shared / name), third) << "left as it was";
    EXPECT_EQ(names(), std::vector<std::string>{name});
}

// Run A has opened the other user's file; before A locks it, run B replaces
// it with its own and holds that.  A must not take B's file away: it finds
// B's lock.
TEST_F(SharedLocks, ReplacementRaceLeavesTheOtherRunsLockInPlace) {
    plant();
    platform::HeldLock b;
    LockAttempt bs;
    bool acted = false;
    // take(b) passes through the same seam. std::exchange sets `acted` before B starts, so B's own
    // pass and any later pass of A do nothing; without it the seam would call itself without end.
    platform::set_lock_seam([&] {
        if (!std::exchange(acted, true)) bs = take(b);
    });
    platform::HeldLock a;
    const LockAttempt as = take(a);
    // B's success is checked first, because A's refusal shows nothing if B failed to get the lock
    // in between.
    ASSERT_EQ(bs.kind, LockAttempt::Kind::taken) << bs.reason;
    EXPECT_EQ(as.kind, LockAttempt::Kind::held) << as.reason;
    EXPECT_FALSE(a.held());
    EXPECT_TRUE(b.held());
    EXPECT_EQ(owner_of(shared / name), 0u);
    // Both runs live in this process, so the process ID can't tell A's lock from B's. The held()
    // checks above do that; this one shows that the lock is on the file now standing at the name.
    EXPECT_EQ(platform::lock_holder_at(folder, name), std::optional<long>(::getpid()));
    EXPECT_EQ(names(), std::vector<std::string>{name}) << "no spare file left behind";
}

// Run A has opened the lock file; before A locks it, the file is removed and
// run B makes a new one and locks it.  A's lock on the removed file would
// keep nobody out: A starts over and finds B's.
TEST_F(SharedLocks, LockOnAFileNoLongerNamedIsNotKept) {
    // This file is root's own, unlike the planted one, so replacing a foreign file plays no part;
    // what is tested is the check that a locked file still stands at its name.
    write_text(shared / name, "");
    platform::HeldLock b;
    LockAttempt bs;
    bool acted = false;
    platform::set_lock_seam([&] {
        if (std::exchange(acted, true)) return;
        // Removed before B's attempt, so that B has to create a new file. In the other order B
        // would lock the very file A has open, and the case would be an ordinary held lock.
        fs::remove(shared / name);
        bs = take(b);
    });
    platform::HeldLock a;
    const LockAttempt as = take(a);
    ASSERT_EQ(bs.kind, LockAttempt::Kind::taken) << bs.reason;
    EXPECT_EQ(as.kind, LockAttempt::Kind::held);
    EXPECT_FALSE(a.held());
}

// What the other user may plant at a lock name in place of a lock file:
// a FIFO, a folder (with something in it) and a link to a file of root's.
struct Plant {
    const char* name;
    const char* kind;   // as the lines name it
    std::function<bool(const fs::path& at, const fs::path& victim)> make;
};
const Plant plants[] = {
    {"FIFO", "a FIFO", [](const fs::path& at, const fs::path&) { return ::mkfifo(at.c_str(), 0644) == 0; }},
    {"folder", "a folder",
     [](const fs::path& at, const fs::path&) {
         return ::mkdir(at.c_str(), 0755) == 0 && ::mkfifo((at / "inside").c_str(), 0644) == 0;
     }},
    {"link", "a symbolic link",
     [](const fs::path& at, const fs::path& victim) { return ::symlink(victim.c_str(), at.c_str()) == 0; }},
};

// Root moves the other user's plant aside (renamed beside the name, never
// followed or entered), makes its own lock file in its place and says so.
TEST_F(SharedLocks, AnEntryThatIsNoLockFileIsMovedAsideByRoot) {
    const fs::path victim = dir / "victim";
    write_text(victim, "root's\n");
    ::chmod(victim.c_str(), 0600);
    for (const Plant& p : plants) {
        SCOPED_TRACE(p.name);
        ASSERT_EQ(other_user_status([&] { return p.make(shared / name, victim) ? 0 : 1; }), 0);
        struct stat planted {};
        ASSERT_EQ(::lstat((shared / name).c_str(), &planted), 0);
        platform::HeldLock lock;
        const LockAttempt got = take(lock);
        ASSERT_EQ(got.kind, LockAttempt::Kind::taken) << got.reason;
        EXPECT_TRUE(lock.held());
        const std::string aside = name + ".moved-aside." + std::to_string(::getpid());
        EXPECT_EQ(got.note, shown() + " was " + p.kind + " owned by user " + platform::user_text(other_user) +
                                ", not a lock file: moved aside to " + (shared / aside).string() +
                                ", and a lock file made in its place");
        // The run's own lock file at the name, the plant as it was beside it.
        struct stat now {}, moved {};
        ASSERT_EQ(::lstat((shared / name).c_str(), &now), 0);
        EXPECT_TRUE(S_ISREG(now.st_mode));
        EXPECT_EQ(now.st_uid, 0u);
        EXPECT_EQ(read_text(shared / name), std::to_string(::getpid()) + "\n");
        ASSERT_EQ(::lstat((shared / aside).c_str(), &moved), 0);
        EXPECT_EQ(moved.st_ino, planted.st_ino);
        EXPECT_EQ(moved.st_uid, other_user);
        EXPECT_EQ(moved.st_mode, planted.st_mode);
        if (S_ISDIR(planted.st_mode)) {
            EXPECT_TRUE(fs::is_fifo(shared / aside / "inside")) << "entered";
        }
        EXPECT_EQ(read_text(victim), "root's\n");
        EXPECT_EQ(mode_bits(victim), 0600u);
        EXPECT_EQ(platform::lock_holder_at(folder, name), std::optional<long>(::getpid()));
        lock.release();
        fs::remove_all(shared / aside);
        fs::remove(shared / name);
        EXPECT_TRUE(names().empty()) << "a spare file left behind";
    }
}

// A runner other than root may not move another user's entry: refused,
// naming what it is and whose, and the entry is left as it was.  (Here the
// runner is the other user, the entry a third user's.)
TEST_F(SharedLocks, AnEntryThatIsNoLockFileRefusesAnotherRunnerNamingItsOwner) {
    constexpr uid_t third = 65533;
    for (const Plant& p : plants) {
        SCOPED_TRACE(p.name);
        ASSERT_TRUE(p.make(shared / name, dir / "victim"));
        ASSERT_EQ(::lchown((shared / name).c_str(), third, third), 0);
        const test::Snapshot before = snapshot(shared / name);
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        const int status = other_user_status([&] {
            platform::HeldLock lock;
            const LockAttempt got = take(lock);
            if (::write(pipe_fds[1], got.reason.data(), got.reason.size()) != ssize_t(got.reason.size())) return 3;
            return got.kind == LockAttempt::Kind::failed ? 0 : 2;
        });
        ::close(pipe_fds[1]);
        std::string reason(1024, '\0');
        const ssize_t n = ::read(pipe_fds[0], reason.data(), reason.size());
        ::close(pipe_fds[0]);
        reason.resize(std::size_t(std::max<ssize_t>(n, 0)));
        EXPECT_EQ(status, 0) << reason;
        EXPECT_EQ(reason, shown() + " is " + p.kind + " owned by user " + platform::user_text(third) +
                              ", not a lock file; only root may move it aside");
        EXPECT_EQ(snapshot(shared / name), before);
        EXPECT_EQ(names(), std::vector<std::string>{name});
        fs::remove_all(shared / name);
    }
}

// A plant that keeps coming back in another form (just before root moves
// it aside or replaces it, the other user swaps a FIFO for a file of
// theirs, that file for a FIFO, and so on) is tried a bounded number of
// times, then refused; nothing of root's is left behind.
TEST_F(SharedLocks, APlantThatComesBackIsTriedABoundedNumberOfTimes) {
    auto replant = [&] {
        return other_user_status([&] {
            const bool fifo = fs::is_fifo(shared / name);
            ::unlink((shared / name).c_str());
            if (!fifo) return ::mkfifo((shared / name).c_str(), 0644) == 0 ? 0 : 1;
            const int fd = ::open((shared / name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            return fd >= 0 ? 0 : 1;
        });
    };
    ASSERT_EQ(replant(), 0);
    int rounds = 0;
    platform::set_lock_seam([&] {
        ++rounds;
        replant();
    });
    platform::HeldLock lock;
    const LockAttempt got = take(lock);
    platform::set_lock_seam(nullptr);
    EXPECT_EQ(got.kind, LockAttempt::Kind::failed);
    EXPECT_EQ(got.reason, shown() + " kept changing while it was being locked");
    EXPECT_FALSE(lock.held());
    EXPECT_GT(rounds, 1);
    EXPECT_LE(rounds, 8);
    EXPECT_EQ(owner_of(shared / name), other_user);
    EXPECT_EQ(names(), std::vector<std::string>{name}) << "a spare file left behind";
}

// The backends say what was moved aside, as one of the run's lines: the
// iSCSI path lock and the device lock by designator alike.
TEST_F(SharedLocks, TheBackendsSayWhatWasMovedAside) {
    hosts::ManagerTable table;
    table.file = dir / "scsimgr.conf";
    table.dir = dir;
    hosts::AdapterLine adapter;
    adapter.line = 1;
    adapter.number = 2;
    adapter.backend = "iscsi";
    adapter.targets.push_back(hosts::TargetLine{2, 2, 0, "iscsi", {"iscsi://192.0.2.10/iqn.2026-01.example:mo/1"}});
    const std::string path_lock = "orv7dl-192.0.2.10%3A3260-iqn.2026-01.example%3Amo-1.lock";
    ASSERT_EQ(other_user_status([&] { return ::mkfifo((shared / path_lock).c_str(), 0644) == 0 ? 0 : 1; }), 0);
    auto backend = hosts::make_iscsi_backend(adapter, table, shared);
    const hosts::TargetClaim claim = backend->claim(0);
    ASSERT_EQ(claim.kind, Kind::taken) << claim.reason;
    const std::vector<std::string> said = backend->take_said();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_TRUE(said[0].starts_with((shared / path_lock).string() + " was a FIFO owned by user ")) << said[0];
    EXPECT_NE(said[0].find("moved aside"), std::string::npos) << said[0];

    hosts::DeviceIdentity identity;
    identity.designator = "3000000100000009";
    const std::string device_lock = *hosts::device_lock_name(identity);
    ASSERT_EQ(other_user_status([&] { return ::mkdir((shared / device_lock).c_str(), 0755) == 0 ? 0 : 1; }), 0);
    hosts::DeviceLock lock(shared);
    const hosts::TargetClaim device = lock.take(identity);
    ASSERT_EQ(device.kind, Kind::taken) << device.reason;
    EXPECT_TRUE(device.note.starts_with((shared / device_lock).string() + " was a folder owned by user "))
        << device.note;
    EXPECT_TRUE(fs::is_regular_file(shared / device_lock));
}

TEST_F(LockFile, SharedFolderMustBeRootsAndSafe) {
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;
        const char* refused;   // nullptr: accepted
    };
    const Case cases[] = {
        {"sticky, open to all", 01777, 0, nullptr},
        {"writable by root alone", 0755, 0, nullptr},
        {"writable by all, not sticky", 0777, 0, "may be written by others and is not sticky"},
        {"writable by its group, not sticky", 0775, 0, "may be written by others and is not sticky"},
        {"the other user's, sticky", 01777, other_user, "is owned by user "},
        {"the other user's", 0755, other_user, "is owned by user "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Giving a folder to someone else takes root. Without it, a case runs only if its owner is
        // the user running the test, and the missing folder below is still checked.
        if (c.owner != ::geteuid() && !root()) continue;
        const fs::path folder = dir / c.name;
        fs::create_directory(folder);
        ASSERT_EQ(::chown(folder.c_str(), c.owner, c.owner), 0);
        ::chmod(folder.c_str(), c.mode);
        platform::Fd fd;
        std::string reason;
        const bool opened = platform::open_shared_lock_folder(folder.string(), fd, reason);
        if (!c.refused) {
            EXPECT_TRUE(opened) << reason;
            EXPECT_TRUE(fd.valid());
        } else {
            EXPECT_FALSE(opened);
            // A refusal must leave no usable descriptor, or a caller that overlooked the result
            // could go on to lock in the refused folder.
            EXPECT_FALSE(fd.valid());
            EXPECT_NE(reason.find(c.refused), std::string::npos) << reason;
        }
    }
    platform::Fd fd;
    std::string reason;
    // A folder that isn't there is refused with its path in the reason, and is not created.
    EXPECT_FALSE(platform::open_shared_lock_folder((dir / "missing").string(), fd, reason));
    EXPECT_NE(reason.find("missing"), std::string::npos) << reason;
}

class DeviceLocks : public BusTest {
protected:
    // Reads the same table again into a separate Manager, which plays a second run beside the one
    // in scsi::manager. Its locks are its own, and they last as long as the returned object.
    std::unique_ptr<scsi::Manager> second_manager() {
        return std::make_unique<scsi::Manager>(hosts::read_manager_table(dir / "scsimgr.conf"));
    }
};

TEST_F(DeviceLocks, EmulatedTargetIsLockedAtItsFirstCommandUntilTheRunEnds) {
    use_table("adapter 0 emulated bus\ntarget 0:4 orv7\ntarget 0:5 mo 128\nlog 0 bus/commands.log\n");
    EXPECT_FALSE(fs::exists(dir / "bus/.orv7-4.lock")) << "nothing is locked before a command";
    ASSERT_EQ(scsi::test_unit_ready(aspi, 4), 0);
    EXPECT_EQ(scsi::holder_of(aspi.manager.get(), 0, 4), std::optional<long>(::getpid()));
    EXPECT_EQ(scsi::holder_of(aspi.manager.get(), 0, 5), std::nullopt) << "only the targets addressed";
    EXPECT_EQ(scsi::holder_of(aspi.manager.get(), 0, 6), std::nullopt) << "no such target";
    EXPECT_EQ(scsi::holder_of(aspi.manager.get(), 1, 4), std::nullopt) << "no such adapter";

    // A second run on the same bus: target 4 is refused, target 5 is free.
    auto other = second_manager();
    const hosts::TargetClaim held = other->claim(0, 4);
    EXPECT_EQ(held.kind, Kind::held);
    EXPECT_EQ(held.holder, long(::getpid()));
    EXPECT_NE(held.lock.find(".orv7-4.lock"), std::string::npos) << held.lock;
    EXPECT_EQ(other->claim(0, 5).kind, Kind::taken);
    EXPECT_EQ(other->claim(0, 6).kind, Kind::absent);
    EXPECT_EQ(other->holder(0, 4), std::optional<long>(::getpid())) << "asking takes nothing";

    // Its requests to the held target are neither sent nor logged.
    hosts::RequestBlock srb = scsi::make_request(4, 6, 0);
    other->execute(srb, image_buffer);
    EXPECT_EQ(srb.request_status(), hosts::status_no_device);
    EXPECT_EQ(log_lines().size(), 1u) << "only the first run's unit test";

    // The holder's end releases it for the next run.
    aspi.manager.reset();
    EXPECT_EQ(other->holder(0, 4), std::nullopt);
    EXPECT_EQ(second_manager()->claim(0, 4).kind, Kind::taken);
}

TEST_F(DeviceLocks, HeldTargetEndsTheRunWith25AndNothingIsSentToIt) {
    use_table("adapter 0 emulated bus\ntarget 0:4 orv7\nlog 0 bus/commands.log\n");
    auto holder = second_manager();
    ASSERT_EQ(holder->claim(0, 4).kind, Kind::taken);

    settings.scsi_id = 4;
    std::fill_n(image(), 64, 0x55);
    StderrCapture err;
    const Ended end = run([&] { scsi::test_unit_ready(aspi, 4); });
    const std::string line = err.text();
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.status, 1);
    EXPECT_EQ(end.message, console::msg_device_not_connected);
    EXPECT_NE(screen().find("[aspi_exec] Device don't connect."), std::string::npos);
    EXPECT_EQ(line, "orv7dl: target 0:4 is in use by process " + std::to_string(::getpid()) + " (user " +
                        platform::user_text(::geteuid()) + ", " + (dir / "bus/.orv7-4.lock").string() +
                        "); nothing was sent to it\n");
    // Not even the failure report's sense request: the DUMP panel shows zeros.
    EXPECT_TRUE(log_lines().empty());
    EXPECT_NE(screen().find("DUMP data"), std::string::npos);
    EXPECT_EQ(head(32), std::vector<uint8_t>(32, 0));
    EXPECT_FALSE(scsi::may_address(aspi.manager.get(), 4));
}

TEST_F(DeviceLocks, LockFileThatCannotBeTakenEndsTheRunWithTheReason) {
    use_table("adapter 0 emulated bus\ntarget 0:4 orv7\nlog 0 bus/commands.log\n");
    write_text(dir / "victim", "kept");
    fs::create_symlink(dir / "victim", dir / "bus/.orv7-4.lock");
    settings.scsi_id = 4;
    StderrCapture err;
    const Ended end = run([&] { scsi::write_buffer(aspi, 4, 5, 0x20, 0, 64); });
    EXPECT_EQ(end.message, console::msg_device_not_connected);
    EXPECT_NE(err.text().find("target 0:4 cannot be locked: " + (dir / "bus/.orv7-4.lock").string() +
                              " is a symbolic link; nothing was sent to it"),
              std::string::npos);
    EXPECT_EQ(read_text(dir / "victim"), "kept");
    EXPECT_TRUE(log_lines().empty());
}

class IscsiLocks : public FreshProgram {
protected:
    std::unique_ptr<hosts::Backend> backend(const std::vector<std::string>& urls) {
        table.file = dir / "scsimgr.conf";
        table.dir = dir;
        hosts::AdapterLine adapter;
        adapter.line = 1;
        adapter.number = 2;
        adapter.backend = "iscsi";
        int id = 0;
        for (const std::string& url : urls)
            adapter.targets.push_back(hosts::TargetLine{id + 2, 2, id, "iscsi", {url}}), ++id;
        return hosts::make_iscsi_backend(adapter, table, locks);
    }
    // Sorted, because a directory is listed in no fixed order.
    std::vector<std::string> lock_files() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(locks)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    hosts::ManagerTable table;
    fs::path locks;   // the lock folder, named by each test
};

// The lock is named from portal, target name and LUN, never from the whole
// URL: credentials stay out of it, and one device named two ways is one lock.
TEST_F(IscsiLocks, OneLockPerDeviceWithoutTheCredentials) {
    if (!root()) GTEST_SKIP() << "the lock folder must be root's";
    locks = dir / "run-lock";
    fs::create_directory(locks);
    ::chmod(locks.c_str(), 01777);
    auto first = backend({"iscsi://operator%s3cret@192.0.2.10/iqn.2026-01.example:mo/1",
                          "iscsi://192.0.2.10/iqn.2026-01.example:mo/2"});
    // The device of the first backend's target 0, spelt another way: port 3260 is written out, the
    // name is in capitals and there are no credentials. The lock name evens this out with the
    // default port added, small letters, and "%3A" for each colon.
    auto second = backend({"iscsi://192.0.2.10:3260/IQN.2026-01.EXAMPLE:MO/1"});

    EXPECT_TRUE(lock_files().empty()) << "nothing before the first claim";
    const hosts::TargetClaim mine = first->claim(0);
    ASSERT_EQ(mine.kind, Kind::taken) << mine.reason;
    EXPECT_EQ(lock_files(), std::vector<std::string>{"orv7dl-192.0.2.10%3A3260-iqn.2026-01.example%3Amo-1.lock"});
    EXPECT_EQ(mine.lock, (locks / lock_files()[0]).string());
    EXPECT_EQ(read_text(locks / lock_files()[0]), std::to_string(::getpid()) + "\n");
    EXPECT_EQ(mode_bits(locks / lock_files()[0]), 0644u) << "any user of the device may lock it";

    const hosts::TargetClaim theirs = second->claim(0);
    EXPECT_EQ(theirs.kind, Kind::held);
    EXPECT_EQ(theirs.holder, long(::getpid()));
    EXPECT_EQ(second->holder(0), std::optional<long>(::getpid()));
    EXPECT_EQ(first->claim(0).kind, Kind::taken) << "asked again, the same answer";
    EXPECT_EQ(first->claim(1).kind, Kind::taken) << "another LUN is another device";
    EXPECT_EQ(first->claim(7).kind, Kind::absent);
    EXPECT_EQ(lock_files().size(), 2u);

    // Nothing goes to a held device: not even a connection attempt.
    hosts::RequestBlock srb = request_for(2, 0, {0x00, 0, 0, 0, 0, 0}, 0);
    // One byte of storage, though the span is empty: it gives the span a real pointer with length
    // 0, as this command carries no data.
    std::vector<uint8_t> data(1);
    second->execute(srb, std::span<uint8_t>(data.data(), 0), std::chrono::milliseconds(50));
    // This status sets a refusal apart from a failed attempt: a target that was tried and didn't
    // answer reports adapter_selection_timeout, as the silent portal's test below shows.
    EXPECT_EQ(srb.request_status(), hosts::status_no_device);

    first.reset();
    EXPECT_EQ(second->holder(0), std::nullopt);
    // The temporary backend lives only to the end of this statement, long enough to show that the
    // device can be claimed again.
    EXPECT_EQ(backend({"iscsi://192.0.2.10/iqn.2026-01.example:mo/1"})->claim(0).kind, Kind::taken);
}

// Credentials holding "/", "@" or standing in the arguments are read as
// credentials: the device and its lock are named without them.
TEST_F(IscsiLocks, CredentialsOfEveryFormStayOutOfTheLockName) {
    if (!root()) GTEST_SKIP() << "the lock folder must be root's";
    locks = dir / "run-lock";
    fs::create_directory(locks);
    ::chmod(locks.c_str(), 01777);
    // No single separator is enough to find the host. The first password holds a slash ahead of
    // the real path, the second an "@" ahead of the one that ends the credentials, and the third
    // URL has an "@" within its arguments, so the last one in the whole URL isn't right either.
    auto b = backend({"iscsi://alice%S3cr/3t@192.0.2.10/iqn.2026-01.example:mo/1",
                      "iscsi://alice%p@ss@192.0.2.10:3260/iqn.2026-01.example:mo/2",
                      "iscsi://192.0.2.10/iqn.2026-01.example:mo/3?target_user=bob&target_password=hun@ter/2"});
    for (int id = 0; id < 3; ++id) {
        const hosts::TargetClaim claim = b->claim(id);
        ASSERT_EQ(claim.kind, Kind::taken) << claim.reason;
        // The URLs differ in LUN, which is id + 1, so three separate files are expected. The first
        // and third get port 3260 although they don't name it.
        EXPECT_EQ(claim.lock, (locks / ("orv7dl-192.0.2.10%3A3260-iqn.2026-01.example%3Amo-" +
                                        std::to_string(id + 1) + ".lock"))
                                  .string());
    }
    EXPECT_EQ(lock_files().size(), 3u);
}

// A portal is reduced to one form before it names a lock: numeric hosts
// as their address ("127.1" is 127.0.0.1), host names resolved, the
// default port added; so two spellings of one portal are one lock, and
// two runs never use one device through them at once.
TEST_F(IscsiLocks, SpellingsOfOnePortalAreOneLock) {
    if (!root()) GTEST_SKIP() << "the lock folder must be root's";
    locks = dir / "run-lock";
    fs::create_directory(locks);
    ::chmod(locks.c_str(), 01777);
    struct Case {
        const char* url;
        const char* lock;
    };
    const Case cases[] = {
        {"iscsi://127.0.0.1:3260/iqn.2026-12.orv7emu:target4/0", "orv7dl-127.0.0.1%3A3260-iqn.2026-12.orv7emu%3Atarget4-0.lock"},
        {"iscsi://127.1/iqn.2026-12.orv7emu:target4/0", "orv7dl-127.0.0.1%3A3260-iqn.2026-12.orv7emu%3Atarget4-0.lock"},
        {"iscsi://127.0.1:3260/iqn.2026-12.orv7emu:target4/0", "orv7dl-127.0.0.1%3A3260-iqn.2026-12.orv7emu%3Atarget4-0.lock"},
        {"iscsi://0x7f000001:3260/iqn.2026-12.orv7emu:target4/0", "orv7dl-127.0.0.1%3A3260-iqn.2026-12.orv7emu%3Atarget4-0.lock"},
        {"iscsi://[::1]:3260/iqn.2026-12.orv7emu:target4/0", "orv7dl-%5B%3A%3A1%5D%3A3260-iqn.2026-12.orv7emu%3Atarget4-0.lock"},
        {"iscsi://[0:0::1]/iqn.2026-12.orv7emu:target4/0", "orv7dl-%5B%3A%3A1%5D%3A3260-iqn.2026-12.orv7emu%3Atarget4-0.lock"},
        {"iscsi://127.0.0.1:3261/iqn.2026-12.orv7emu:target4/0", "orv7dl-127.0.0.1%3A3261-iqn.2026-12.orv7emu%3Atarget4-0.lock"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const hosts::TargetClaim claim = backend({c.url})->claim(0);
        ASSERT_EQ(claim.kind, Kind::taken) << claim.reason;
        EXPECT_EQ(claim.lock, (locks / c.lock).string());
    }
    // And the second spelling is refused while the first is held.
    auto first = backend({"iscsi://127.0.0.1:3260/iqn.2026-12.orv7emu:target4/0"});
    auto second = backend({"iscsi://127.1:3260/iqn.2026-12.orv7emu:target4/0"});
    ASSERT_EQ(first->claim(0).kind, Kind::taken);
    EXPECT_EQ(second->claim(0).kind, Kind::held);
}

TEST_F(IscsiLocks, UnsafeLockFolderRefusesTheTarget) {
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;
        const char* reason;
    };
    const Case cases[] = {
        {"open", 0777, 0, "not sticky"},
        {"the other user's, sticky", 01777, other_user, "is owned by user "},
        {"the other user's", 0755, other_user, "is owned by user "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!root()) continue;
        locks = dir / c.name;
        fs::create_directory(locks);
        ASSERT_EQ(::chown(locks.c_str(), c.owner, c.owner), 0);
        ::chmod(locks.c_str(), c.mode);
        // The folder is judged at the claim, not when the backend is made: the factory call
        // succeeds and the refusal comes back as a failed claim with a reason.
        const hosts::TargetClaim claim = backend({"iscsi://192.0.2.10/iqn.2026-01.example:mo/1"})->claim(0);
        EXPECT_EQ(claim.kind, Kind::failed);
        EXPECT_NE(claim.reason.find(c.reason), std::string::npos) << claim.reason;
        EXPECT_TRUE(lock_files().empty());
        // The "2:2" comes from the arguments given here; the claim itself was for target 0 and
        // supplies only the kind and the reason.
        EXPECT_NE(scsi::refusal_line(2, 2, claim).find("target 2:2 cannot be locked: " + locks.string()),
                  std::string::npos);
    }
}

// A URL that cannot be read is not echoed (its password may hold a "/");
// the line names the table line and what is wrong.
TEST_F(IscsiLocks, UnreadableUrlIsNeverShown) {
    locks = dir;
    // The first lacks a target name and LUN, the second has a word where the LUN number belongs,
    // and the third has another scheme. Apart from this the lines resemble usable ones,
    // credentials included.
    const char* const urls[] = {
        "iscsi://alice%S3cr/3t@192.0.2.10",
        "iscsi://alice%S3cr/3t@192.0.2.10/iqn.2026-01.example:mo/one",
        "http://alice%S3cr3t@192.0.2.10/iqn.2026-01.example:mo/1",
    };
    for (const char* url : urls) {
        SCOPED_TRACE(url);
        // The URLs are read when the backend is made, so the error comes before any claim and the
        // lock folder is not needed. The expected ":2:" is the table line that backend() gives its
        // first target.
        try {
            backend({url});
            ADD_FAILURE() << "accepted";
        } catch (const hosts::TableError& e) {
            const std::string said = e.what();
            EXPECT_EQ(said.find("S3cr"), std::string::npos) << said;
            EXPECT_EQ(said.find("alice"), std::string::npos) << said;
            EXPECT_TRUE(said.starts_with((dir / "scsimgr.conf").string() + ":2: target 2:0: ")) << said;
        }
    }
}

// A portal that takes the connection and never answers: the login gives up
// after the table's login timeout, says why, and the target is not tried
// again in the run (one connection in all).  The URL's credentials appear
// nowhere.
TEST_F(IscsiLocks, PortalThatNeverAnswersIsGivenUpAfterTheLoginTimeout) {
    if (!root()) GTEST_SKIP() << "the lock folder must be root's";
    locks = dir / "run-lock";
    fs::create_directory(locks);
    ::chmod(locks.c_str(), 01777);
    const SilentPortal listener(8);
    ASSERT_TRUE(listener.listening());
    const std::string portal = listener.portal();

    table.login_timeout = std::chrono::milliseconds(300);
    auto silent = backend({"iscsi://alice%pa@ss@" + portal +
                           "/iqn.2026-01.example:mo/1?target_user=bob&target_password=hunter2"});
    ASSERT_EQ(silent->claim(0).kind, Kind::taken);
    for (int i = 0; i < 3; ++i) {
        hosts::RequestBlock srb = request_for(2, 0, {0x00, 0, 0, 0, 0, 0}, 0);
        std::vector<uint8_t> data(1);
        silent->execute(srb, std::span<uint8_t>(data.data(), 0), std::chrono::seconds(60));
        if (i == 0) EXPECT_EQ(srb.adapter_status(), hosts::adapter_selection_timeout);
        else EXPECT_EQ(srb.request_status(), hosts::status_no_device) << "given up: not tried again";
    }
    // The backend's lines, which the run writes as its reason lines.
    std::string said;
    for (const std::string& line : silent->take_said()) {
        said += line;
        said += '\n';
    }
    EXPECT_NE(said.find("the portal " + portal + " did not answer the login within 0.3 s (timeout login)"),
              std::string::npos)
        << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    const hosts::TargetClaim given_up = silent->claim(0);
    EXPECT_EQ(given_up.kind, Kind::unreachable);
    EXPECT_TRUE(given_up.refused());
    EXPECT_NE(silent->refusal(0).find("did not answer the login"), std::string::npos);

    // One connection only: the later commands did not try again.
    int connections = 0;
    ::fcntl(listener.fd(), F_SETFL, O_NONBLOCK);
    for (int fd; (fd = ::accept(listener.fd(), nullptr, nullptr)) >= 0; ++connections) ::close(fd);
    EXPECT_EQ(connections, 1);

    for (const std::string& text : {said, given_up.lock, given_up.reason, lock_files()[0]})
        for (const char* secret : {"alice", "pa@ss", "bob", "hunter2", "target_"})
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
}

}  // namespace
}  // namespace orv7::test
