// The file primitives that keep other users from steering a write: the
// protected-link rule, replacement outputs (mode bits, short temporary
// names, the final name checked again at the commit), appends that never
// follow a link or open a FIFO, and names shown without their controls.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "console/screen_control.h"
#include "driver/identity_json.h"
#include "platform/files.h"
#include "platform/shown_name.h"
#include "platform/test_seams.h"
#include "support/failing_folder_flush.h"
#include "support/files.h"

namespace orv7::test {
namespace {

namespace fs = std::filesystem;

class Folder {
public:
    Folder() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/orv7dl-files-XXXXXX";
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

std::vector<std::string> entries_of(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(LinkRule, FollowsOnlyWhereTheProtectedLinkRuleWould) {
    const uid_t me = ::geteuid();
    const uid_t other = me + 1000, folder_owner = me + 2000;
    struct Case {
        const char* name;
        mode_t folder_mode;
        uid_t folder_uid;
        uid_t link_uid;
        bool followed;
    };
    const Case cases[] = {
        {"shared sticky, another user's link", 01777, folder_owner, other, false},
        {"shared sticky, the folder owner's link", 01777, folder_owner, folder_owner, true},
        {"shared sticky, our own link", 01777, folder_owner, me, true},
        {"sticky but not writable by others", 01775, folder_owner, other, true},
        {"writable by others but not sticky", 0777, folder_owner, other, true},
        {"a private folder", 0755, folder_owner, other, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat folder {}, link {};
        folder.st_mode = S_IFDIR | c.folder_mode;
        folder.st_uid = c.folder_uid;
        link.st_mode = S_IFLNK | 0777;
        link.st_uid = c.link_uid;
        EXPECT_EQ(platform::link_may_be_followed(folder, link), c.followed);
    }
}

// Temporaries as a file system without O_TMPFILE gets them: named ones.
struct NamedTemporaries {
    explicit NamedTemporaries(bool named) { platform::use_unnamed_temporaries(!named); }
    ~NamedTemporaries() { platform::use_unnamed_temporaries(true); }
};

// Whether the file system of `dir` makes unnamed files.
bool makes_unnamed_files(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

const char* kind(bool named) { return named ? "named temporary" : "unnamed temporary"; }

TEST(ReplacementFile, DropsSetIdBitsAndKeepsThePermissionBits) {
    for (bool named : {false, true}) {
        SCOPED_TRACE(kind(named));
        NamedTemporaries mode(named);
        Folder f;
        write_text(f / "out", "old");
        ASSERT_EQ(::chmod((f / "out").c_str(), 07751), 0);
        platform::ReplacementFile file;
        ASSERT_TRUE(file.create(f / "out")) << file.reason();
        ASSERT_EQ(::write(file.fd(), "new", 3), 3);
        ASSERT_TRUE(file.commit()) << file.reason();
        EXPECT_EQ(read_text(f / "out"), "new");
        EXPECT_EQ(mode_of(f / "out"), 0751u);
        EXPECT_TRUE(hidden_files(f.path()).empty());
    }
}

// The unnamed file has no name in the folder until the commit: nothing a
// kill could leave, nothing after a discard.
TEST(ReplacementFile, IsUnnamedUntilTheCommitWhereTheFileSystemAllows) {
    Folder f;
    if (!makes_unnamed_files(f.path())) GTEST_SKIP() << "no O_TMPFILE on " << f.path();
    write_text(f / "out", "old");
    {
        platform::ReplacementFile dropped;
        ASSERT_TRUE(dropped.create(f / "out")) << dropped.reason();
        ASSERT_EQ(::write(dropped.fd(), "lost", 4), 4);
    }
    EXPECT_EQ(entries_of(f.path()), std::vector<std::string>{"out"});
    platform::ReplacementFile file;
    ASSERT_TRUE(file.create(f / "out")) << file.reason();
    struct stat st {};
    ASSERT_EQ(::fstat(file.fd(), &st), 0);
    EXPECT_EQ(st.st_nlink, 0u);
    ASSERT_EQ(::write(file.fd(), "new", 3), 3);
    EXPECT_EQ(entries_of(f.path()), std::vector<std::string>{"out"});
    ASSERT_TRUE(file.commit()) << file.reason();
    EXPECT_EQ(read_text(f / "out"), "new");
    EXPECT_EQ(entries_of(f.path()), std::vector<std::string>{"out"});
}

// Where the temporary file has a name, it is short, so the longest final
// name works, and the signal handler's sweep removes it.
TEST(ReplacementFile, ANamedTemporaryIsShortAndTheSignalSweepRemovesIt) {
    NamedTemporaries mode(true);
    Folder f;
    const std::string name = std::string(255, 'x');
    platform::ReplacementFile file;
    ASSERT_TRUE(file.create(f / name)) << file.reason();
    const auto hidden = hidden_files(f.path());
    ASSERT_EQ(hidden.size(), 1u);
    EXPECT_LE(hidden[0].size(), 16u);
    ASSERT_EQ(::write(file.fd(), "data", 4), 4);
    ASSERT_TRUE(file.commit()) << file.reason();
    EXPECT_EQ(read_text(f / name), "data");
    EXPECT_TRUE(hidden_files(f.path()).empty());

    platform::ReplacementFile swept;
    ASSERT_TRUE(swept.create(f / "other")) << swept.reason();
    ASSERT_EQ(hidden_files(f.path()).size(), 1u);
    platform::remove_temporary_files_signal_safe();
    EXPECT_TRUE(hidden_files(f.path()).empty());
}

// The signal handler's sweep reaches every named temporary, whatever the
// length of its name: here at the commit, once the temporary has its name
// (an unnamed file linked in by then), so the rename finds nothing.
TEST(ReplacementFile, TheSignalSweepRemovesATemporaryOfAnyNameLength) {
    static const char* const stagings[] = {".s", nullptr};
    const std::string longest = "." + std::string(NAME_MAX - 1, 's');
    for (bool named : {false, true}) {
        for (const char* staging : stagings) {
            const std::string name = staging ? staging : longest;
            SCOPED_TRACE(std::string(kind(named)) + ", staging name of " + std::to_string(name.size()) + " bytes");
            NamedTemporaries mode(named);
            Folder f;
            const platform::Fd dir(::open(f.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            ASSERT_TRUE(dir.valid());
            platform::ReplacementFile file;
            ASSERT_TRUE(file.create_in(dir.get(), "out", name)) << file.reason();
            ASSERT_EQ(::write(file.fd(), "new", 3), 3);
            platform::set_replacement_commit_step([](int step) {
                if (step == 1) platform::remove_temporary_files_signal_safe();
            });
            const bool committed = file.commit();
            platform::set_replacement_commit_step(nullptr);
            EXPECT_FALSE(committed);
            EXPECT_TRUE(hidden_files(f.path()).empty());
            EXPECT_FALSE(fs::exists(f / "out"));
        }
    }
    platform::ReplacementFile too_long;
    const platform::Fd dir(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_FALSE(too_long.create_in(dir.get(), "out", "." + std::string(NAME_MAX, 's')));
    EXPECT_EQ(too_long.reason(), std::strerror(ENAMETOOLONG));
}

// As many temporaries as the program may hold at once all reach the
// sweep; one more is refused outright (named) or at the commit (unnamed,
// when it would get its name), never left where the sweep cannot see it.
TEST(ReplacementFile, EveryTemporaryHeldAtOnceIsSweptAndOneTooManyIsRefused) {
    const std::string full = "has no room left among the temporary files open at once";
    Folder f;
    std::vector<std::unique_ptr<platform::ReplacementFile>> held;
    {
        NamedTemporaries mode(true);
        for (std::size_t i = 0; i < platform::temporary_table_size; ++i) {
            held.push_back(std::make_unique<platform::ReplacementFile>());
            ASSERT_TRUE(held.back()->create(f / ("out" + std::to_string(i)))) << held.back()->reason();
        }
        ASSERT_EQ(hidden_files(f.path()).size(), platform::temporary_table_size);
        platform::ReplacementFile one_more;
        EXPECT_FALSE(one_more.create(f / "one_more"));
        const int error = errno;
        EXPECT_EQ(error, EMFILE);
        EXPECT_EQ(one_more.reason(), full);
        EXPECT_EQ(hidden_files(f.path()).size(), platform::temporary_table_size);
    }
    if (makes_unnamed_files(f.path())) {
        write_text(f / "kept", "old");
        platform::ReplacementFile unnamed;
        ASSERT_TRUE(unnamed.create(f / "kept")) << unnamed.reason();
        ASSERT_EQ(::write(unnamed.fd(), "new", 3), 3);
        EXPECT_FALSE(unnamed.commit());
        EXPECT_EQ(unnamed.reason(), full);
        EXPECT_EQ(read_text(f / "kept"), "old");
        EXPECT_EQ(hidden_files(f.path()).size(), platform::temporary_table_size);
    }
    platform::remove_temporary_files_signal_safe();
    EXPECT_TRUE(hidden_files(f.path()).empty());
    held.clear();
    // The entries are free again.
    NamedTemporaries mode(true);
    platform::ReplacementFile again;
    ASSERT_TRUE(again.create(f / "again")) << again.reason();
    EXPECT_EQ(hidden_files(f.path()).size(), 1u);
}

// What stands at the final name is looked at again at the commit: a FIFO
// or a folder put there meanwhile is never replaced, and the temporary file
// (linked in by then, when it was unnamed) goes.
TEST(ReplacementFile, ANameThatBecameNoRegularFileIsNotReplacedAtTheCommit) {
    for (bool named : {false, true}) {
        SCOPED_TRACE(kind(named));
        NamedTemporaries mode(named);
        Folder f;
        platform::ReplacementFile file;
        ASSERT_TRUE(file.create(f / "out"));
        ASSERT_EQ(::mkfifo((f / "out").c_str(), 0644), 0);
        EXPECT_FALSE(file.commit());
        EXPECT_EQ(file.reason(), "is not a regular file");
        struct stat st {};
        ASSERT_EQ(::lstat((f / "out").c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        EXPECT_EQ(entries_of(f.path()), std::vector<std::string>{"out"});
    }
}

TEST(ReplacementFile, RefusesWhatIsNoRegularFileAndLinksWhenNotToFollowThem) {
    Folder f;
    ASSERT_EQ(::mkfifo((f / "fifo").c_str(), 0644), 0);
    fs::create_directory(f / "folder");
    write_text(f / "target", "kept");
    fs::create_symlink("target", f / "link");
    struct Case {
        const char* name;
        bool follow;
        const char* reason;
    };
    for (const Case& c : {Case{"fifo", true, "is not a regular file"}, Case{"folder", true, "is a folder"},
                          Case{"link", false, "is a symbolic link"}}) {
        SCOPED_TRACE(c.name);
        platform::ReplacementFile file;
        EXPECT_FALSE(file.create(f / c.name, c.follow));
        EXPECT_EQ(file.reason(), c.reason);
    }
    EXPECT_EQ(read_text(f / "target"), "kept");
    EXPECT_TRUE(hidden_files(f.path()).empty());
}

// A rename whose folder cannot be flushed may not outlast a power cut: the
// commit fails with the folder's reason, for a walked name and for a name in
// a folder held open alike, and no temporary file is left.
TEST(ReplacementFile, AFolderThatCannotBeFlushedFailsTheCommit) {
    for (bool in_folder : {false, true}) {
        for (bool named : {false, true}) {
            SCOPED_TRACE(std::string(in_folder ? "in a folder held open, " : "a walked name, ") + kind(named));
            NamedTemporaries mode(named);
            Folder f;
            const platform::Fd dir(::open(f.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            ASSERT_TRUE(dir.valid());
            platform::ReplacementFile file;
            ASSERT_TRUE(in_folder ? file.create_in(dir.get(), "out", ".out.new") : file.create(f / "out"))
                << file.reason();
            ASSERT_EQ(::write(file.fd(), "new", 3), 3);
            FailingFolderFlush failing;
            const bool committed = file.commit();
            const int error = errno;
            EXPECT_FALSE(committed);
            EXPECT_EQ(error, EIO);
            EXPECT_EQ(file.reason(), std::strerror(EIO));
            EXPECT_TRUE(hidden_files(f.path()).empty());
        }
    }
}

// In a folder held open, the final name is never followed (a link there is
// refused at the commit and its target kept), a named temporary takes the
// staging name, what an earlier run left there goes, and a commit only
// where the name is free leaves a file that came meanwhile as it is.
TEST(ReplacementFile, InAFolderHeldOpen) {
    for (bool named : {false, true}) {
        SCOPED_TRACE(kind(named));
        NamedTemporaries mode(named);
        Folder f;
        const platform::Fd dir(::open(f.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(dir.valid());
        write_text(f / ".out.new", "left by a killed run");
        {
            platform::ReplacementFile file;
            ASSERT_TRUE(file.create_in(dir.get(), "out", ".out.new")) << file.reason();
            if (named) {
                EXPECT_EQ(hidden_files(f.path()), std::vector<std::string>{".out.new"});
            }
            ASSERT_EQ(::write(file.fd(), "new", 3), 3);
            ASSERT_TRUE(file.commit()) << file.reason();
            EXPECT_EQ(read_text(f / "out"), "new");
            EXPECT_TRUE(hidden_files(f.path()).empty());
        }
        {
            write_text(f / "target", "kept");
            fs::remove(f / "out");
            fs::create_symlink("target", f / "out");
            platform::ReplacementFile file;
            ASSERT_TRUE(file.create_in(dir.get(), "out", ".out.new")) << file.reason();
            ASSERT_EQ(::write(file.fd(), "new", 3), 3);
            EXPECT_FALSE(file.commit());
            EXPECT_EQ(file.reason(), "is not a regular file");
            EXPECT_TRUE(fs::is_symlink(f / "out"));
            EXPECT_EQ(read_text(f / "target"), "kept");
            EXPECT_TRUE(hidden_files(f.path()).empty());
            fs::remove(f / "out");
        }
        {
            platform::ReplacementFile file;
            ASSERT_TRUE(file.create_in(dir.get(), "out", ".out.new")) << file.reason();
            ASSERT_EQ(::write(file.fd(), "new", 3), 3);
            write_text(f / "out", "came meanwhile");
            const bool committed = file.commit_if_absent();
            const int error = errno;
            EXPECT_FALSE(committed);
            EXPECT_EQ(error, EEXIST);
            EXPECT_EQ(read_text(f / "out"), "came meanwhile");
            EXPECT_TRUE(hidden_files(f.path()).empty());
            fs::remove(f / "out");
            ASSERT_TRUE(file.create_in(dir.get(), "out", ".out.new")) << file.reason();
            ASSERT_EQ(::write(file.fd(), "new", 3), 3);
            EXPECT_TRUE(file.commit_if_absent()) << file.reason();
            EXPECT_EQ(read_text(f / "out"), "new");
            EXPECT_TRUE(hidden_files(f.path()).empty());
        }
    }
}

TEST(OpenForAppend, AppendsToRegularFilesOnly) {
    Folder f;
    write_text(f / "log", "one\n");
    ASSERT_EQ(::mkfifo((f / "fifo").c_str(), 0644), 0);
    write_text(f / "victim", "kept");
    fs::create_symlink("victim", f / "link");
    std::string reason;
    const int fd = platform::open_for_append(f / "log", false, reason);
    ASSERT_GE(fd, 0) << reason;
    ASSERT_EQ(::write(fd, "two\n", 4), 4);
    ::close(fd);
    EXPECT_EQ(read_text(f / "log"), "one\ntwo\n");
    // A FIFO is refused at once (no reader would make the open hang).
    EXPECT_EQ(platform::open_for_append(f / "fifo", true, reason), -1);
    EXPECT_EQ(reason, "is not a regular file");
    EXPECT_EQ(platform::open_for_append(f / "link", false, reason), -1);
    EXPECT_EQ(reason, "is a symbolic link");
    // Our own link in our own folder passes the link rule.
    const int through = platform::open_for_append(f / "link", true, reason);
    ASSERT_GE(through, 0) << reason;
    ::close(through);
    EXPECT_EQ(read_text(f / "victim"), "kept");
    // A missing name is created.
    const int created = platform::open_for_append(f / "new", false, reason);
    ASSERT_GE(created, 0) << reason;
    ::close(created);
    EXPECT_TRUE(fs::is_regular_file(f / "new"));
}

// The walk reads ".." as the system does (the folder above where the walk
// stands, after a link the folder above the link's target), a name ending
// in "/" as a folder, and names the hop of a link to nothing.
TEST(NameWalk, DotDotTrailingSlashesAndLinksToNothing) {
    Folder f;
    fs::create_directories(f.path() / "sub" / "inner");
    write_text(f / "file", "top");
    write_text(f / "sub/file", "sub");
    fs::create_symlink("sub/inner", f.path() / "to_inner");
    fs::create_symlink("nowhere", f.path() / "dangling");
    struct Case {
        std::string name;
        const char* found;   // the file reached, or nullptr when refused
        int error;
        std::string reason;
    };
    const Case cases[] = {
        {f / "sub/../file", "file", 0, ""},
        {f / "sub/inner/../../file", "file", 0, ""},
        {f / "to_inner/../file", "sub/file", 0, ""},
        {f / "file/", nullptr, ENOTDIR, "is not a folder"},
        {f / "sub/", nullptr, EISDIR, "is a folder"},
        {f / "sub/..", nullptr, EISDIR, "is a folder"},
        {f / "missing/", nullptr, ENOENT, std::strerror(ENOENT)},
        {f / "dangling", nullptr, ENOENT, f / "dangling" + " -> nowhere: is a symbolic link to nothing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::NamePlace place;
        std::string reason;
        errno = 0;
        const bool found = platform::find_name(c.name, true, place, reason);
        if (c.found == nullptr) {
            EXPECT_FALSE(found);
            EXPECT_EQ(errno, c.error);
            EXPECT_EQ(reason, c.reason);
            continue;
        }
        ASSERT_TRUE(found) << reason;
        ASSERT_TRUE(place.exists);
        struct stat expected {};
        ASSERT_EQ(::stat((f / c.found).c_str(), &expected), 0);
        EXPECT_EQ(place.found.st_ino, expected.st_ino);
    }
}

TEST(ShownNames, ControlCharactersBecomeQuestionMarks) {
    using platform::LocaleKind;
    struct Case {
        std::string name;
        std::string utf8, cp932, other;   // shown in a locale of each kind
    };
    const std::string sjis = "\x83\x74\x83\x40\x83\x43\x83\x8b";   // four characters of code page 932
    const Case cases[] = {
        {"plain.bin", "plain.bin", "plain.bin", "plain.bin"},
        {"a\x1b[2Jb", "a?[2Jb", "a?[2Jb", "a?[2Jb"},
        {"t\x1b]0;title\x07.bin", "t?]0;title?.bin", "t?]0;title?.bin", "t?]0;title?.bin"},
        {std::string("nul\0x", 5), "nul?x", "nul?x", "nul?x"},
        {"del\x7f", "del?", "del?", "del?"},
        // CSI written as UTF-8: in code page 932 0xC2 is a katakana, 0x9B a
        // lead byte without its trail byte.
        {"c1\xc2\x9b" "31m", "c1?31m", "c1\xc2" "?31m", "c1\xc2?31m"},
        // A lone CSI, as an 8-bit terminal takes it.
        {"x\x9b" "2J\x9b" "1;1Hforged", "x\x9b" "2J\x9b" "1;1Hforged", "x?2J?1;1Hforged", "x?2J?1;1Hforged"},
        {"caf\xc3\xa9.bin", "caf\xc3\xa9.bin", "caf\xc3\xa9.bin", "caf\xc3\xa9.bin"},
        {sjis, sjis, sjis, "?t?@?C??"},
        // Code page 932: a lead byte passes only before a valid trail byte;
        // 0x80, 0xA0 and 0xFD-0xFF are no character.
        {"\x81\x9b" "end", "\x81\x9b" "end", "\x81\x9b" "end", "??end"},
        {"cut\x81", "cut\x81", "cut?", "cut?"},
        {"\x81\x1b[", "\x81?[", "??[", "??["},
        {"\x81\x7f", "\x81?", "??", "??"},
        {"\x80\xa0\xfd\xff", "\x80\xa0\xfd\xff", "????", "?\xa0\xfd\xff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::shown_name(c.name, LocaleKind::utf8), c.utf8);
        EXPECT_EQ(platform::shown_name(c.name, LocaleKind::cp932), c.cp932);
        EXPECT_EQ(platform::shown_name(c.name, LocaleKind::other), c.other);
    }
}

// JSON is UTF-8: code page 932 texts converted, bytes that are no
// character U+FFFD; in other locales the writer's own replacing does it.
TEST(ShownNames, JsonTextsFromCodePage932) {
    using platform::LocaleKind;
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string text, json;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"\x83\x74\x83\x40\x83\x43\x83\x8b.bin", "\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB.bin"},
        {"\xb1", "\xEF\xBD\xB1"},   // half-width katakana
        {"x\x9b" "2J", "x" + fffd + "2J"},
        {"cut\x81", "cut" + fffd},
        {"\x80\xa0\xff", fffd + fffd + fffd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(platform::json_text(c.text, LocaleKind::cp932), c.json);
        EXPECT_EQ(platform::json_text(c.text, LocaleKind::other), c.text);
        EXPECT_EQ(platform::json_text(c.text, LocaleKind::utf8), c.text);
    }
}

// A device's words in the listing and the record are converted as names
// are: a device of a Japanese maker may well answer in code page 932.
TEST(ShownNames, DeviceWordsGoIntoJsonAsNamesDo) {
    using platform::LocaleKind;
    hosts::DeviceIdentity id;
    id.type = 0x03;
    id.vendor = "\x83\x74\x83\x40";        // two characters of code page 932
    id.product = "ORV7\x9b" "2J";             // a lone lead byte
    id.revision = "1.0";
    id.serial = "S\xb1";                      // half-width katakana
    const LocaleKind was = platform::locale_kind();
    platform::set_locale_kind(LocaleKind::cp932);
    const nlohmann::ordered_json j = driver::identity_json(id);
    platform::set_locale_kind(was);
    EXPECT_EQ(j["vendor"], "\xE3\x83\x95\xE3\x82\xA1");
    EXPECT_EQ(j["product"], "ORV7\xEF\xBF\xBD" "2J");
    EXPECT_EQ(j["revision"], "1.0");
    EXPECT_EQ(j["serial"], "S\xEF\xBD\xB1");
    EXPECT_TRUE(j["designator"].is_null());
}

TEST(ShownNames, FixedFields) {
    // A fixed field shows the shown name's last characters.
    EXPECT_EQ(console::fit_name("long\x1b[2Jname.bin", 8), "~ame.bin");
    EXPECT_EQ(console::fit_name("x\x1b.b", 12), "x?.b");
}

}  // namespace
}  // namespace orv7::test
