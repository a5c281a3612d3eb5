// One run per device: the lock files and their holder, the claims of the
// emulated and iSCSI backends, and a held target ending the run before
// anything is sent to it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

#include "console/messages.h"
#include "hosts/factories.h"
#include "platform/lock_file.h"
#include "scsi/commands.h"
#include "scsi/device_locks.h"
#include "scsi_bus_fixture.h"
#include "state/settings.h"
#include "support/request_result.h"

namespace orv7::test {
namespace {

using platform::LockAttempt;
using Kind = hosts::TargetClaim::Kind;

unsigned mode_bits(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// What the code under test writes on standard error meanwhile.
class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(::fileno(file_), STDERR_FILENO);
    }
    ~StderrCapture() { restore(); }
    std::string text() {
        restore();
        std::rewind(file_);
        std::string s;
        for (int c; (c = std::fgetc(file_)) != EOF;) s.push_back(char(c));
        return s;
    }

private:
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
    EXPECT_FALSE(platform::lock_holder(path)) << "released with its descriptor";
    EXPECT_EQ(platform::lock_file(path, second).kind, LockAttempt::Kind::taken);
    EXPECT_TRUE(fs::exists(path)) << "the lock file stays between runs";
}

TEST_F(LockFile, HeldByAnotherProcessNamesThatProcess) {
    const fs::path path = dir / "held.lock";
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        platform::HeldLock lock;
        const bool taken = platform::lock_file(path, lock).kind == LockAttempt::Kind::taken;
        char c = taken ? 'y' : 'n';
        if (::write(ready[1], &c, 1) != 1) _exit(1);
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
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(platform::lock_file(path, lock).kind, LockAttempt::Kind::taken) << "a run that ended holds nothing";
    for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

// A lock file planted as something else is refused, and whatever it points
// at stays as it was.
TEST_F(LockFile, OnlyARegularFileWithOneNameIsUsed) {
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
        const auto start = std::chrono::steady_clock::now();
        const LockAttempt got = platform::lock_file(path, lock);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "no wait on a FIFO";
        EXPECT_EQ(got.kind, LockAttempt::Kind::failed);
        EXPECT_NE(got.reason.find(c.reason), std::string::npos) << got.reason;
        EXPECT_FALSE(lock.held());
        EXPECT_EQ(read_text(victim), "secret");
        EXPECT_EQ(mode_bits(victim), 0600u);
    }
    EXPECT_FALSE(fs::exists(dir / "nowhere")) << "a dangling link creates nothing";
}

TEST_F(LockFile, SharedFolderIsMadeForEveryoneAndRefusedWhenUnsafe) {
    const mode_t mask = ::umask(077);
    const fs::path shared = dir / "run-lock" / "orv7dl";
    fs::create_directory(dir / "run-lock");
    EXPECT_EQ(platform::prepare_shared_lock_folder(shared), std::nullopt);
    EXPECT_EQ(mode_bits(shared), 01777u) << "whatever the umask";
    EXPECT_EQ(platform::prepare_shared_lock_folder(shared), std::nullopt) << "and used as it is then";
    ::umask(mask);

    const fs::path open_folder = dir / "open";
    fs::create_directory(open_folder);
    ::chmod(open_folder.c_str(), 0777);
    const auto refused = platform::prepare_shared_lock_folder(open_folder);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("not sticky"), std::string::npos) << *refused;

    const fs::path link = dir / "link";
    fs::create_symlink(shared, link);
    const auto linked = platform::prepare_shared_lock_folder(link);
    ASSERT_TRUE(linked);
    EXPECT_NE(linked->find("symbolic link"), std::string::npos) << *linked;

    write_text(dir / "file", "");
    EXPECT_TRUE(platform::prepare_shared_lock_folder(dir / "file"));
    EXPECT_TRUE(platform::prepare_shared_lock_folder(dir / "missing" / "orv7dl")) << "its parent must exist";
}

class DeviceLocks : public BusTest {
protected:
    std::unique_ptr<scsi::Manager> second_manager() {
        return std::make_unique<scsi::Manager>(hosts::read_manager_table(dir / "scsimgr.conf"));
    }
};

TEST_F(DeviceLocks, EmulatedTargetIsLockedAtItsFirstCommandUntilTheRunEnds) {
    use_table("adapter 0 emulated bus\ntarget 0:4 orv7\ntarget 0:5 mo 128\nlog 0 bus/commands.log\n");
    EXPECT_FALSE(fs::exists(dir / "bus/.orv7-4.lock")) << "nothing is locked before a command";
    ASSERT_EQ(scsi::test_unit_ready(4), 0);
    EXPECT_EQ(scsi::holder_of(0, 4), std::optional<long>(::getpid()));
    EXPECT_EQ(scsi::holder_of(0, 5), std::nullopt) << "only the targets addressed";
    EXPECT_EQ(scsi::holder_of(0, 6), std::nullopt) << "no such target";
    EXPECT_EQ(scsi::holder_of(1, 4), std::nullopt) << "no such adapter";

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
    other->execute(srb, state::image_buffer);
    EXPECT_EQ(srb.request_status(), hosts::status_no_device);
    EXPECT_EQ(log_lines().size(), 1u) << "only the first run's unit test";

    // The holder's end releases it for the next run.
    scsi::manager.reset();
    EXPECT_EQ(other->holder(0, 4), std::nullopt);
    EXPECT_EQ(second_manager()->claim(0, 4).kind, Kind::taken);
}

TEST_F(DeviceLocks, HeldTargetEndsTheRunWith25AndNothingIsSentToIt) {
    use_table("adapter 0 emulated bus\ntarget 0:4 orv7\nlog 0 bus/commands.log\n");
    auto holder = second_manager();
    ASSERT_EQ(holder->claim(0, 4).kind, Kind::taken);

    state::settings.scsi_id = 4;
    std::fill_n(image(), 64, 0x55);
    StderrCapture err;
    const Ended end = run([] { scsi::test_unit_ready(4); });
    const std::string line = err.text();
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.status, 1);
    EXPECT_EQ(end.message, console::msg_device_not_connected);
    EXPECT_NE(screen().find("[aspi_exec] Device don't connect."), std::string::npos);
    EXPECT_EQ(line, "orv7dl: target 0:4 is in use by process " + std::to_string(::getpid()) + " (" +
                        (dir / "bus/.orv7-4.lock").string() + "); nothing was sent to it\n");
    // Not even the failure report's sense request: the DUMP panel shows zeros.
    EXPECT_TRUE(log_lines().empty());
    EXPECT_NE(screen().find("DUMP data"), std::string::npos);
    EXPECT_EQ(head(32), std::vector<uint8_t>(32, 0));
    EXPECT_FALSE(scsi::may_address(4));
}

TEST_F(DeviceLocks, LockFileThatCannotBeTakenEndsTheRunWithTheReason) {
    use_table("adapter 0 emulated bus\ntarget 0:4 orv7\nlog 0 bus/commands.log\n");
    write_text(dir / "victim", "kept");
    fs::create_symlink(dir / "victim", dir / "bus/.orv7-4.lock");
    state::settings.scsi_id = 4;
    StderrCapture err;
    const Ended end = run([] { scsi::write_buffer(4, 5, 0x20, 0, 64); });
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
    locks = dir / "orv7dl";
    auto first = backend({"iscsi://operator%s3cret@192.0.2.10/iqn.2026-01.example:mo/1",
                          "iscsi://192.0.2.10/iqn.2026-01.example:mo/2"});
    auto second = backend({"iscsi://192.0.2.10:3260/IQN.2026-01.EXAMPLE:MO/1"});

    EXPECT_FALSE(fs::exists(locks)) << "nothing before the first claim";
    const hosts::TargetClaim mine = first->claim(0);
    ASSERT_EQ(mine.kind, Kind::taken) << mine.reason;
    EXPECT_EQ(mode_bits(locks), 01777u) << "a folder for every user, as /run/lock";
    EXPECT_EQ(lock_files(), std::vector<std::string>{"iscsi_192.0.2.10%3A3260_iqn.2026-01.example%3Amo_1.lock"});
    EXPECT_EQ(mine.lock.find("s3cret"), std::string::npos);
    EXPECT_EQ(read_text(locks / lock_files()[0]), std::to_string(::getpid()) + "\n");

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
    std::vector<uint8_t> data(1);
    second->execute(srb, std::span<uint8_t>(data.data(), 0), std::chrono::milliseconds(50));
    EXPECT_EQ(srb.request_status(), hosts::status_no_device);

    first.reset();
    EXPECT_EQ(second->holder(0), std::nullopt);
    EXPECT_EQ(backend({"iscsi://192.0.2.10/iqn.2026-01.example:mo/1"})->claim(0).kind, Kind::taken);
}

TEST_F(IscsiLocks, UnsafeLockFolderRefusesTheTarget) {
    fs::create_directory(dir / "open");
    ::chmod((dir / "open").c_str(), 0777);
    locks = dir / "open";
    const hosts::TargetClaim c = backend({"iscsi://192.0.2.10/iqn.2026-01.example:mo/1"})->claim(0);
    EXPECT_EQ(c.kind, Kind::failed);
    EXPECT_NE(c.reason.find("not sticky"), std::string::npos) << c.reason;
    EXPECT_TRUE(lock_files().empty());
}

}  // namespace
}  // namespace orv7::test
