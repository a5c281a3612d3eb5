// The iSCSI export's login file: what a file must be before its secret is
// used, its text, and the login orv7emu makes once and keeps.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "serve/chap.h"
#include "support/files.h"
#include "support/other_user.h"

namespace orv7::serve {
namespace {

namespace fs = std::filesystem;

// Checks the iSCSI login at three levels: parsed from a string, read from a file whose owner and
// mode are judged too, and made once in a folder, then read back by later calls. Each call gives a
// login or nothing, and on refusal explains itself in a string the caller passes, which the checks
// search for a telling part. The parsing cases touch no files; the others work in a temporary
// folder made afresh for each test.
TEST(ServeChapText, LinesAreReadAndRefusedWithoutQuotingTheSecret) {
    struct Case {
        const char* text;
        const char* user;     // nullptr: refused
        const char* reason;   // part of the refusal
    };
    // The bob case gathers what the parser tolerates: a comment, a blank line, indentation,
    // doubled spaces, a carriage return at the end and a tab as separator. The name must still
    // come out bare.
    const Case cases[] = {
        {"user alice\nsecret 0123456789abcdef\n", "alice", nullptr},
        {"# a comment\n\n  user  bob \r\nsecret\tsecret-of-bob\n", "bob", nullptr},
        {"secret 0123456789abcdef\n", nullptr, "no \"user NAME\" line"},
        {"user alice\n", nullptr, "no \"secret SECRET\" line"},
        {"user alice\nsecret tooshort\n", nullptr, "line 2: the secret must be one word of 12 to 255"},
        {"user alice\nsecret two words here\n", nullptr, "line 2: the secret must be one word"},
        {"user al%ice\nsecret 0123456789abcdef\n", nullptr, "line 1: the user name must be one word without"},
        {"user al@ice\nsecret 0123456789abcdef\n", nullptr, "line 1: the user name"},
        {"password 0123456789abcdef\n", nullptr, "line 1: expected \"user NAME\" or \"secret SECRET\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string reason;
        const auto login = parse_chap(c.text, reason);
        if (c.user) {
            ASSERT_TRUE(login) << reason;
            EXPECT_EQ(login->user, c.user);
        } else {
            EXPECT_FALSE(login);
            EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
            // These pieces cover the secrets of the refused cases, and each refusal is searched
            // for all of them. A new refused case with another secret needs its piece added here.
            for (const char* secretish : {"tooshort", "two words", "0123456789abcdef"})
                EXPECT_EQ(reason.find(secretish), std::string::npos) << reason;
        }
    }
    std::string reason;
    // The upper bound from both sides: 256 characters are one too many, 255 still pass.
    EXPECT_FALSE(parse_chap("user a\nsecret " + std::string(256, 'x') + "\n", reason));
    EXPECT_TRUE(parse_chap("user a\nsecret " + std::string(255, 'x') + "\n", reason)) << reason;
}

class ServeChapFile : public ::testing::Test {
protected:
    fs::path dir;
    void SetUp() override {
        NEEDS_ROOT();
        // mkdtemp writes the final name over the X's, so it needs a writable array.
        char name[] = "/tmp/orv7-chap-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override {
        // GoogleTest runs TearDown even when SetUp stopped early, and dir is then still empty.
        if (!dir.empty()) fs::remove_all(dir);
    }
    // The text is the same valid login in each file, so a refusal can only come from the file's
    // owner, mode or kind. The mode is set by chmod after writing, which the umask does not
    // affect.
    fs::path login_file(const char* name, mode_t mode) {
        const fs::path p = dir / name;
        test::write_text(p, "user orv7emu\nsecret 0123456789abcdef\n");
        ::chmod(p.c_str(), mode);
        return p;
    }
};

TEST_F(ServeChapFile, OnlyAFileOfRootsAloneIsTaken) {
    std::string reason;
    const auto good = read_chap_file(login_file("good", 0600).string(), reason);
    ASSERT_TRUE(good) << reason;
    EXPECT_EQ(good->secret, "0123456789abcdef");
    EXPECT_EQ(read_chap_file(login_file("readonly", 0400).string(), reason)->user, "orv7emu");

    EXPECT_FALSE(read_chap_file(login_file("others", 0644).string(), reason));
    EXPECT_NE(reason.find("may be read or written by others (mode 644; make it 600)"), std::string::npos) << reason;
    EXPECT_FALSE(read_chap_file(login_file("group", 0640).string(), reason));
    EXPECT_NE(reason.find("by others"), std::string::npos) << reason;

    // Mode 0600 passes the mode check, which leaves the owner as the only ground for refusal.
    const fs::path foreign = login_file("foreign", 0600);
    ASSERT_EQ(::chown(foreign.c_str(), test::other_user, test::other_user), 0);
    EXPECT_FALSE(read_chap_file(foreign.string(), reason));
    EXPECT_NE(reason.find("must belong to root"), std::string::npos) << reason;

    // The link leads to the file accepted above, so it is refused for being a link.
    fs::create_symlink(dir / "good", dir / "link");
    EXPECT_FALSE(read_chap_file((dir / "link").string(), reason));
    EXPECT_NE(reason.find("symbolic link"), std::string::npos) << reason;

    EXPECT_FALSE(read_chap_file((dir / "missing").string(), reason));
    EXPECT_NE(reason.find("No such file"), std::string::npos) << reason;
    EXPECT_FALSE(read_chap_file(dir.string(), reason));
}

TEST_F(ServeChapFile, TheKeptLoginIsMadeOnceInAFolderOfRootsAlone) {
    const std::string folder = (dir / "var/lib/orv7emu").string();
    std::string file, reason;
    const auto first = kept_chap(folder, file, reason);
    ASSERT_TRUE(first) << reason << " / " << file;
    EXPECT_EQ(file, folder + "/iscsi-chap");
    EXPECT_EQ(first->user, "orv7emu");
    EXPECT_EQ(first->secret.size(), 32u);
    EXPECT_EQ(first->secret.find_first_not_of("0123456789abcdef"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    // A later start reads the same login; nothing else is left in the folder.
    const auto again = kept_chap(folder, file, reason);
    ASSERT_TRUE(again) << reason;
    EXPECT_EQ(again->secret, first->secret);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    // Another folder, another secret.
    const auto other = kept_chap((dir / "other").string(), file, reason);
    ASSERT_TRUE(other) << reason;
    EXPECT_NE(other->secret, first->secret);
    // A folder others may enter is not where the secret is kept.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    EXPECT_FALSE(kept_chap(folder, file, reason));
    EXPECT_NE(reason.find("must be root's alone"), std::string::npos) << reason;
    // Nor a file that others have been able to read.
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    // The folder is back at 0700, so the file's own mode decides. Its path is built from folder
    // because the file variable has since been handed to the call for the other folder.
    ASSERT_EQ(::chmod((folder + "/iscsi-chap").c_str(), 0644), 0);
    EXPECT_FALSE(kept_chap(folder, file, reason));
    EXPECT_NE(reason.find("by others"), std::string::npos) << reason;
}

}  // namespace
}  // namespace orv7::serve
