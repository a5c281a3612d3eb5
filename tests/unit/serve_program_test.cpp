// orv7emu's one-server lock in /run/lock, which every user may write: a file
// another user planted there under its name is never what keeps a second
// server out, and a link planted there leads nowhere.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <utility>

#include "platform/lock_file.h"
#include "platform/lock_folder.h"
#include "serve/program.h"
#include "support/files.h"
#include "support/other_user.h"

namespace orv7::serve {
namespace {

namespace fs = std::filesystem;
using test::other_user;

// Where orv7emu takes it on this host (the package's folder when it is there).
const fs::path lock_path = platform::run_lock_folder() / "orv7emu.lock";

class ServeLock : public ::testing::Test {
protected:
    void SetUp() override {
        NEEDS_ROOT();
        struct stat st {};
        if (::lstat(lock_path.c_str(), &st) == 0 && platform::lock_holder(lock_path))
            GTEST_SKIP() << lock_path << " is held: an orv7emu serves on this machine";
        fs::remove(lock_path);
        char name[] = "/tmp/orv7-serve-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir = name;
        // A table orv7emu refuses once it holds the lock, so that nothing is
        // served: the run gets past the lock and stops at the table.
        test::write_table_file(dir / "scsimgr.conf", "adapter 0 sg 9:0\ntarget 0:4 sg\n");
        previous = fs::current_path();
        fs::current_path(dir);
    }
    void TearDown() override {
        if (dir.empty()) return;
        fs::current_path(previous);
        fs::remove_all(dir);
        fs::remove(lock_path);
        remove_moved_aside();
    }
    // What this process moved aside in /run/lock.
    static void remove_moved_aside() {
        std::error_code ec;
        fs::remove_all(lock_path.string() + ".moved-aside." + std::to_string(::getpid()), ec);
    }
    int serve(std::string& said) {
        std::ostringstream out, err;
        const int status = run_orv7emu({"serve"}, out, err);
        said = err.str();
        return status;
    }
    fs::path dir, previous;
};

// One test, its cases in turn: they share the one name in /run/lock, and
// ctest runs separate tests at the same time.
TEST_F(ServeLock, WhatAnotherUserPlantsUnderItsNameIsNeverReliedOn) {
    {
        SCOPED_TRACE("a file another user made and left");
        ASSERT_EQ(test::other_user_status([&] {
                      const int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
                      return fd >= 0 && ::write(fd, "1\n", 2) == 2 ? 0 : 1;
                  }),
                  0);
        std::string said;
        EXPECT_EQ(serve(said), 1);
        EXPECT_NE(said.find("adapter 0 is not an emulated bus"), std::string::npos) << said;
        struct stat st {};
        ASSERT_EQ(::lstat(lock_path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << "the lock relied on a file user " << other_user << " may remove";
        fs::remove(lock_path);
    }
    {
        SCOPED_TRACE("a file another user holds");
        test::OtherUsersHolder holder(lock_path);
        ASSERT_TRUE(holder.holding());
        std::string said;
        EXPECT_EQ(serve(said), 1);
        std::string expected = "orv7emu: " + lock_path.string() + " is held by user ";
        expected += platform::user_text(long(other_user));
        EXPECT_NE(said.find(expected), std::string::npos) << said;
        EXPECT_EQ(said.find("another orv7emu"), std::string::npos) << said;
        EXPECT_EQ(said.find("not an emulated bus"), std::string::npos) << "went on past a lock it did not get: " << said;
    }
    fs::remove(lock_path);
    {
        SCOPED_TRACE("a link another user planted");
        const fs::path victim = dir / "victim";
        test::write_text(victim, "keep\n");
        ::chmod(dir.c_str(), 0755);
        ASSERT_EQ(test::other_user_status([&] { return ::symlink(victim.c_str(), lock_path.c_str()) == 0 ? 0 : 1; }),
                  0);
        const test::Snapshot before = test::snapshot(victim);
        std::string said;
        serve(said);
        EXPECT_EQ(test::snapshot(victim), before) << said;
        remove_moved_aside();
    }
    fs::remove(lock_path);
    // No lock file could ever be taken at a FIFO, a folder or a link: root
    // moves it aside (never following or entering it), serves, and says so.
    const std::pair<const char*, std::function<bool()>> plants[] = {
        {"a FIFO", [] { return ::mkfifo(lock_path.c_str(), 0644) == 0; }},
        {"a folder", [] { return ::mkdir(lock_path.c_str(), 0755) == 0; }},
        {"a symbolic link", [&] { return ::symlink((dir / "victim").c_str(), lock_path.c_str()) == 0; }},
    };
    for (const auto& [kind, plant] : plants) {
        SCOPED_TRACE(kind);
        ASSERT_EQ(test::other_user_status([&] { return plant() ? 0 : 1; }), 0);
        std::string said;
        EXPECT_EQ(serve(said), 1);
        const std::string aside = lock_path.string() + ".moved-aside." + std::to_string(::getpid());
        EXPECT_NE(said.find("orv7emu: " + lock_path.string() + " was " + kind + " owned by user " +
                            platform::user_text(long(other_user)) + ", not a lock file: moved aside to " + aside),
                  std::string::npos)
            << said;
        EXPECT_NE(said.find("adapter 0 is not an emulated bus"), std::string::npos) << "did not serve: " << said;
        struct stat st {};
        ASSERT_EQ(::lstat(aside.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, other_user);
        remove_moved_aside();
        fs::remove(lock_path);
    }
}

TEST(ServeOptions, TheLoginOptionsGoWithIscsiAndOneAtATime) {
    // Judged before anything is locked or served.
    struct Case {
        std::vector<std::string> words;
        int status;
        const char* said;
    };
    const Case cases[] = {
        {{"serve", "--iscsi-chap=/root/login"}, 1, "--iscsi-chap and --iscsi-open go with --iscsi=ADDRESS"},
        {{"serve", "--iscsi-open"}, 1, "--iscsi-chap and --iscsi-open go with --iscsi=ADDRESS"},
        {{"serve", "--iscsi=127.0.0.1", "--iscsi-chap=/root/login", "--iscsi-open"}, 1, "give one of them"},
        {{"serve", "--iscsi=127.0.0.1", "--iscsi-chap="}, 2, "unknown or repeated option '--iscsi-chap='"},
        {{"serve", "--iscsi=127.0.0.1", "--iscsi=127.0.0.2"}, 2, "unknown or repeated option '--iscsi=127.0.0.2'"},
        {{"serve", "--iscsi=192.0.2.1", "--iscsi-open"}, 1, "loopback address only"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.back());
        std::ostringstream out, err;
        EXPECT_EQ(run_orv7emu(c.words, out, err), c.status);
        EXPECT_NE(err.str().find(c.said), std::string::npos) << err.str();
    }
}

}  // namespace
}  // namespace orv7::serve
