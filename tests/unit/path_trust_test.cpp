// The folders on the way to a path the program trusts: the owner and mode
// rule by itself, and the walk from "/" that applies it to every folder
// passed, whatever form the path has.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/path_trust.h"
#include "support/other_user.h"

namespace orv7::test {
namespace {

namespace fs = std::filesystem;

// Sets SUDO_UID (nullptr: unsets it) for the life of the object.
class SudoUid {
public:
    explicit SudoUid(const char* uid) {
        if (const char* was = std::getenv("SUDO_UID")) saved_ = was;
        if (uid) ::setenv("SUDO_UID", uid, 1);
        else ::unsetenv("SUDO_UID");
    }
    ~SudoUid() {
        if (saved_) ::setenv("SUDO_UID", saved_->c_str(), 1);
        else ::unsetenv("SUDO_UID");
    }

private:
    std::optional<std::string> saved_;
};

TEST(PathTrust, OwnerAndModeOfAFolderOnTheWay) {
    const uid_t me = ::geteuid();
    struct Case {
        const char* name;
        uid_t owner;
        mode_t mode;
        const char* sudo_uid;
        const char* problem;   // nullptr: passed
    };
    const Case cases[] = {
        {"root's, 0755", 0, 0755, nullptr, nullptr},
        {"the runner's, 0700", me, 0700, nullptr, nullptr},
        {"root's, sticky and open to all", 0, 01777, nullptr, nullptr},
        {"root's, sticky and open to its group", 0, 01770, nullptr, nullptr},
        {"root's, open to all", 0, 0777, nullptr, "mode 0777; writable by others and not sticky"},
        {"root's, open to others alone", 0, 0757, nullptr, "writable by others and not sticky"},
        {"root's, open to its group", 0, 0775, nullptr, "mode 0775; writable by its group and not sticky"},
        {"another user's", 4242, 0755, nullptr, "owned by user 4242, mode 0755; only root"},
        {"another user's, sticky", 4242, 01777, nullptr, "owned by user 4242"},
        // Root through sudo: the invoking user's folders are passed (as
        // their home is), nobody else's.
        {"the sudo user's", 4242, 0755, "4242", nullptr},
        {"the sudo user's, open to all", 4242, 0777, "4242", "writable by others and not sticky"},
        {"a third user's under sudo", 4343, 0755, "4242", "or user 4242, who ran sudo, may own it"},
        {"SUDO_UID that is no number", 4242, 0755, "42x", "owned by user 4242"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SUDO_UID counts only for root: a user can set any environment.
        if (c.sudo_uid && !root()) continue;
        const SudoUid sudo(c.sudo_uid);
        struct stat st {};
        st.st_uid = c.owner;
        st.st_mode = S_IFDIR | c.mode;
        const std::string problem = platform::folder_on_the_way_problem(st, "/x/lab");
        if (!c.problem) {
            EXPECT_EQ(problem, "");
        } else {
            EXPECT_TRUE(problem.starts_with("folder /x/lab is not trusted: owned by user ")) << problem;
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        }
    }
}

TEST(PathTrust, SudoUidCountsOnlyForRoot) {
    const SudoUid sudo("4242");
    EXPECT_EQ(platform::sudo_user(), root() ? 4242 : -1);
}

// A temporary folder that goes with the object.
struct Tree {
    fs::path dir;
    Tree() {
        std::string pattern = (fs::temp_directory_path() / "orv7-trust-XXXXXX").string();
        if (::mkdtemp(pattern.data())) dir = pattern;
    }
    ~Tree() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// The walk judges every folder passed, from "/": above the working folder
// for a relative path, through "..", and where a link leads.
TEST(PathTrust, EveryFolderPassedIsJudged) {
    Tree t;
    ASSERT_FALSE(t.dir.empty());
    fs::create_directories(t.dir / "open" / "inner");
    fs::create_directories(t.dir / "safe" / "inner");
    fs::permissions(t.dir / "open", fs::perms(0777));
    fs::create_symlink(t.dir / "open" / "inner", t.dir / "safe" / "to-open");
    const std::string open = (t.dir / "open").string();
    struct Case {
        const char* name;
        std::string path;
        platform::PathFor what;
        bool trusted;
    };
    const Case cases[] = {
        {"a safe folder", (t.dir / "safe" / "inner").string(), platform::PathFor::folder, true},
        {"a file in a safe folder", (t.dir / "safe" / "table").string(), platform::PathFor::file, true},
        {"a folder below the open one", (t.dir / "open" / "inner").string(), platform::PathFor::folder, false},
        {"a file in the open folder", (t.dir / "open" / "table").string(), platform::PathFor::file, false},
        {"the open folder itself", open, platform::PathFor::folder, false},
        {"through .. into the open folder", (t.dir / "safe" / ".." / "open" / "inner").string(),
         platform::PathFor::folder, false},
        {"a safe link to below the open folder", (t.dir / "safe" / "to-open" / "table").string(),
         platform::PathFor::file, false},
        {"a folder made below the open one", (t.dir / "open" / "made").string(), platform::PathFor::made_folder,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const platform::PathVerdict v = platform::trusted_path(c.path, c.what);
        EXPECT_EQ(v.trusted, c.trusted) << v.reason;
        if (c.trusted) {
            EXPECT_TRUE(v.folder.fd.valid());
        } else {
            EXPECT_TRUE(v.folder_refused);
            EXPECT_EQ(v.reason, "folder " + open + " is not trusted: owned by user " + std::to_string(::geteuid()) +
                                    (root() ? " (root)" : "") + ", mode 0777; writable by others and not sticky")
                << v.reason;
        }
    }
    EXPECT_FALSE(fs::exists(t.dir / "open" / "made")) << "made a folder below the refused one";

    // A relative path is the path it names from the working folder: the
    // folders above that are judged too, also on the way out with "..".
    const fs::path was = fs::current_path();
    fs::current_path(t.dir / "open" / "inner");
    const platform::PathVerdict here = platform::trusted_path("table", platform::PathFor::file);
    const platform::PathVerdict out = platform::trusted_path("../../safe/table", platform::PathFor::file);
    fs::current_path(t.dir / "safe" / "inner");
    const platform::PathVerdict safe = platform::trusted_path("../table", platform::PathFor::file);
    fs::current_path(was);
    for (const platform::PathVerdict* v : {&here, &out}) {
        EXPECT_FALSE(v->trusted);
        EXPECT_TRUE(v->folder_refused);
        EXPECT_NE(v->reason.find("folder " + open + " is not trusted"), std::string::npos) << v->reason;
    }
    EXPECT_TRUE(safe.trusted) << safe.reason;
    EXPECT_EQ(safe.base, "table");
}

// A walk that fails for another reason than the rule says so.
TEST(PathTrust, AMissingFolderIsNoRefusalOfTheRule) {
    Tree t;
    const platform::PathVerdict v = platform::trusted_path((t.dir / "none" / "table").string(), platform::PathFor::file);
    EXPECT_FALSE(v.trusted);
    EXPECT_FALSE(v.folder_refused);
    EXPECT_EQ(v.error, ENOENT);
}

}  // namespace
}  // namespace orv7::test
