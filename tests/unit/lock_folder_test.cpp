// The folder of the host-wide locks: the package's own only when it is a
// root's folder that no one outside its group may write.
#include "platform/lock_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace orv7::test {
namespace {

namespace fs = std::filesystem;

// Each test works in a fresh temporary tree where `shared` exists and `own` is a path inside it
// with nothing there yet. A test puts a folder, link or file at `own`, asks which of the two is
// chosen, and clears `own` again before the next form. TearDown removes the whole tree.
class LockFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "orv7-lock-folder.XXXXXX").string();
        // mkdtemp replaces the X's inside the string's own buffer, so `pattern` must be writable
        // and holds the real folder name afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        shared = dir / "lock";
        own = shared / "orv7dl";
        fs::create_directories(shared);
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path dir, shared, own;
};

TEST_F(LockFolderTest, OwnFolderOnlyAsThePackageMakesIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "the folders of root and of another user need root";
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;
        gid_t group;
        bool own;
    };
    const Case cases[] = {
        {"root:orv7 1770, as the package makes it", 01770, 0, 990, true},
        {"root's, not sticky (refused on opening, not passed over)", 0770, 0, 990, true},
        {"root's, written by root alone", 0755, 0, 0, true},
        {"root's, anyone may write", 01777, 0, 0, false},
        {"root's, anyone may write, not sticky", 0777, 0, 0, false},
        {"another user's, as anyone may make it in /run/lock", 01770, 1234, 990, false},
        {"another user's, root's group", 0755, 1234, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directory(own);
        ASSERT_EQ(::chown(own.c_str(), c.owner, c.group), 0);
        // chmod sets the exact bits whatever the umask is, which creating the folder would not.
        ASSERT_EQ(::chmod(own.c_str(), c.mode), 0);
        // For example, root's 01770 with group 990 gives `own`, while root's 01777 adds the write
        // bit for others and gives `shared`.
        EXPECT_EQ(platform::choose_lock_folder(shared, own), c.own ? own : shared);
        fs::remove(own);
    }
}

TEST_F(LockFolderTest, AnythingButAFolderIsPassedOver) {
    EXPECT_EQ(platform::choose_lock_folder(shared, own), shared) << "missing";
    {
        // A link to a folder that would do: a link is never the folder.
        fs::create_directory(dir / "elsewhere");
        ::chmod((dir / "elsewhere").c_str(), 0755);
        fs::create_directory_symlink(dir / "elsewhere", own);
        EXPECT_EQ(platform::choose_lock_folder(shared, own), shared) << "a link";
        // This removes the link itself and not its target, which frees the path for the plain file
        // below.
        fs::remove(own);
    }
    {
        std::FILE* f = std::fopen(own.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
        EXPECT_EQ(platform::choose_lock_folder(shared, own), shared) << "a file";
        fs::remove(own);
    }
    // The real paths depend on the machine, so the two calls are compared with each other and not
    // with a fixed answer.
    EXPECT_EQ(platform::run_lock_folder(), platform::choose_lock_folder("/run/lock", "/run/lock/orv7dl"));
}

}  // namespace
}  // namespace orv7::test
