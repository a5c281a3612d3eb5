// Outputs root writes in folders that others can write: a file another user
// planted there is not filled for that user to keep, whatever the kernel's
// protected_regular setting says.  The other user is a forked child that
// has become uid 65534.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/other_user.h"
#include "transfer_fixture.h"

namespace orv7::test {
namespace {

namespace fs = std::filesystem;

void put_file(const fs::path& path, const std::string& bytes, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) ::_exit(124);
    ::fchmod(fd, mode);
    ::close(fd);
}

// Root's table and bus in a root folder; `shared` is where the outputs go.
struct Machine {
    Sandbox sb;
    fs::path shared = sb.dir() / "shared";
    Machine() {
        fs::permissions(sb.dir(), fs::perms(0755));
        sb.write_table("adapter 0 emulated bus\ntarget 0:4 orv7\n");
        sb.write("bus/orv7-4.mem", balanced_firmware(0x8000, 0, 9));
        fs::create_directories(shared);
    }
    RunResult upload(std::vector<std::string> more = {}) const {
        std::vector<std::string> words = {"shared/up.S28", "shared/up.BIN", "/U", "/NA", "/S512K", "/ID=4", "/FB"};
        words.insert(words.end(), more.begin(), more.end());
        return sb.run_as_is(words, {}, "C", std::chrono::seconds(30));
    }
};

TEST(SharedOutputs, AnotherUsersFileInASharedStickyFolderIsNotFilled) {
    NEEDS_ROOT();
    struct Case {
        const char* name;
        mode_t folder_mode;
        bool folder_theirs;   // the folder belongs to the other user
        bool file_theirs;     // up.BIN belongs to the other user (else root's)
        bool refused;
    };
    const Case cases[] = {
        {"theirs, in a sticky folder anyone may write", 01777, false, true, true},
        {"theirs, in a sticky folder the group may write", 01770, false, true, true},
        // The kernel's rule lets these be: the folder's owner, the runner.
        {"theirs, in their own sticky folder", 01777, true, true, false},
        {"root's own, in a sticky folder anyone may write", 01777, false, false, false},
        // Not sticky: any user could replace the name anyway; the file is
        // replaced keeping its owner, as before.
        {"theirs, in a root folder only root may write", 0755, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        ::chown(m.shared.c_str(), c.folder_theirs ? other_user : 0, other_group);
        ::chmod(m.shared.c_str(), c.folder_mode);
        const fs::path planted = m.shared / "up.BIN";
        if (c.file_theirs && c.folder_mode != 0755) {
            as_other_user([&] { put_file(planted, "their bytes\n", 0666); });
        } else {
            put_file(planted, "their bytes\n", 0666);
            if (c.file_theirs) {
                ASSERT_EQ(::chown(planted.c_str(), other_user, other_group), 0);
            }
        }
        const Snapshot before = snapshot(planted);
        const RunResult r = m.upload();
        if (c.refused) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(snapshot(planted), before);
            EXPECT_FALSE(fs::exists(m.shared / "up.S28")) << "one output without the other";
            EXPECT_NE(r.err.find("orv7dl: shared/up.BIN: belongs to nobody, in a sticky folder others may write"),
                      std::string::npos)
                << r.err;
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(snapshot(planted).bytes, before.bytes);
            EXPECT_EQ(snapshot(planted).uid, before.uid);
            EXPECT_TRUE(fs::exists(m.shared / "up.S28"));
        }
        EXPECT_TRUE(hidden_files(m.shared).empty());
    }
}

// The revision file, appended to, is an output too.
TEST(SharedOutputs, ARevisionFilePlantedByAnotherUserIsNotAppendedTo) {
    NEEDS_ROOT();
    Machine m;
    ::chmod(m.shared.c_str(), 01777);
    // Root works in the shared folder: its table and bus are its own.
    fs::create_directories(m.shared / "bus");
    write_text(m.shared / "scsimgr.conf", "adapter 0 emulated bus\ntarget 0:4 orv7\n");
    fs::permissions(m.shared / "scsimgr.conf", fs::perms(0644));
    write_text(m.shared / "bus/orv7-4.mem", balanced_firmware(0x8000, 0, 9));
    const fs::path planted = m.shared / "firm_rev.dat";
    as_other_user([&] { put_file(planted, "their line\n", 0666); });
    const Snapshot before = snapshot(planted);
    const std::string command = "cd '" + m.shared.string() + "' && '" + ORV7DL_PATH +
                                "' up.S28 /U /NA /TS /S512K /ID=4 --output=screen --keys=stdin </dev/null";
    const RunResult r = m.sb.run_script(command);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(end_line(r).find("firm_rev.dat  don't open."), std::string::npos) << ScreenGrid(r.out).dump();
    EXPECT_NE(r.err.find("orv7dl: firm_rev.dat: belongs to nobody"), std::string::npos) << r.err;
    EXPECT_EQ(snapshot(planted), before);
}

// The run record's file is an output name too.
TEST(SharedOutputs, ARecordFilePlantedByAnotherUserIsNotAppendedTo) {
    NEEDS_ROOT();
    Machine m;
    ::chmod(m.shared.c_str(), 01777);
    const fs::path planted = m.shared / "runs.json";
    as_other_user([&] { put_file(planted, "", 0666); });
    const Snapshot before = snapshot(planted);
    const RunResult r = m.sb.run_as_is({"up.S28", "/U", "/NA", "/S512K", "/ID=4", "--record=" + planted.string()}, {},
                                       "C", std::chrono::seconds(30));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(snapshot(planted), before);
    EXPECT_NE(r.err.find("belongs to nobody"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace orv7::test
