// Run as root from folders that others can write, the program must not let
// another user steer it: the manager table and the folders it names are
// trusted only when no one else could have written them, outputs follow a
// planted link only where the system's protected-link rule would, the state
// and log files are never reached through a link, and a name cannot drive
// the terminal.  Every case compares the files a mistake would reach byte
// for byte, with their owner and mode.  Cases that need a second user run
// only as root (the test plants that user's files from a child process that
// has become user 65534) and are skipped otherwise.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "background_run.h"
#include "support/other_user.h"
#include "transfer_fixture.h"

namespace orv7::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* upload_table =
    "adapter 0 emulated bus\n"
    "target 0:4 orv7\n"
    "log 0 bus/commands.log\n";

constexpr const char* medium_table =
    "adapter 0 emulated bus\n"
    "target 0:5 mo 128\n"
    "log 0 bus/commands.log\n";

void put_file(const fs::path& path, const std::string& bytes, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) ::_exit(124);
    ::fchmod(fd, mode);
    ::close(fd);
}

// A sandbox that the other user can pass through, with a shared sticky
// folder in it ("shared", 1777, as /tmp is) and a root-only secret.
struct SharedMachine {
    Sandbox sb;
    fs::path shared = sb.dir() / "shared";
    fs::path secret = sb.dir() / "secret" / "victim";

    SharedMachine() {
        fs::permissions(sb.dir(), fs::perms(0755));
        fs::create_directories(shared);
        fs::permissions(shared, fs::perms(01777));
        fs::create_directories(secret.parent_path());
        fs::permissions(secret.parent_path(), fs::perms(0700));
        put_file(secret, "root's secret, line one\nline two\n", 0600);
    }
};

std::vector<std::string> stderr_lines(const RunResult& r) { return lines_of(r.err); }

// ---------------------------------------------------------------------------
// The manager table and the folders it names

struct TableCase {
    const char* name;
    std::function<void(const Sandbox&)> plant;   // puts the untrusted scsimgr.conf in place
    const char* reason;                          // what the one stderr line says
    bool needs_root = false;
};

TEST(TrustedTable, AnUntrustedTableIsRefusedWithOneLineAndNothingIsSent) {
    const std::string secret_line = "root's secret, line one";
    const TableCase cases[] = {
        {"group-writable",
         [](const Sandbox& sb) {
             sb.write_table(medium_table);
             fs::permissions(sb.dir() / "scsimgr.conf", fs::perms(0664));
         },
         "writable by its group"},
        {"writable by others",
         [](const Sandbox& sb) {
             sb.write_table(medium_table);
             fs::permissions(sb.dir() / "scsimgr.conf", fs::perms(0646));
         },
         "writable by others"},
        {"a link to a secret",
         [&](const Sandbox& sb) {
             sb.write("secret.txt", secret_line + "\n");
             fs::create_symlink("secret.txt", sb.dir() / "scsimgr.conf");
         },
         "is a symbolic link"},
        {"a link to /dev/zero",
         [](const Sandbox& sb) { fs::create_symlink("/dev/zero", sb.dir() / "scsimgr.conf"); },
         "is a symbolic link"},
        {"a FIFO",
         [](const Sandbox& sb) { ASSERT_EQ(::mkfifo((sb.dir() / "scsimgr.conf").c_str(), 0644), 0); },
         "is not a regular file"},
        {"larger than 1 MiB",
         [](const Sandbox& sb) {
             sb.write_table(std::string(medium_table) + std::string((1 << 20) + 1, '#'));
         },
         "larger than 1 MiB"},
        {"owned by another user",
         [](const Sandbox& sb) {
             // Sticky, as /tmp is: the folder itself passes, the table does not.
             fs::permissions(sb.dir(), fs::perms(01777));
             as_other_user([&] { put_file(sb.dir() / "scsimgr.conf", medium_table, 0644); });
         },
         "owned by user 65534", true},
    };
    for (const TableCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && !root()) continue;
        Sandbox sb;
        sb.write("fw.bin", download_file(balanced_firmware(0x78000, 0, 3)));
        c.plant(sb);
        const RunResult r = sb.run({"fw.bin", "/KW", "/ID=5"}, {}, "C", std::chrono::seconds(20));
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(end_line(r).find("ASPI manager not found."), std::string::npos) << ScreenGrid(r.out).dump();
        const auto lines = stderr_lines(r);
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_TRUE(lines[0].starts_with("scsimgr.conf: ")) << lines[0];
        EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
        EXPECT_EQ(r.err.find(secret_line), std::string::npos);
        EXPECT_EQ(r.out.find(secret_line), std::string::npos);
        // Nothing was created or sent: no bus folder at all.
        EXPECT_FALSE(sb.exists("bus"));
    }
}

TEST(TrustedTable, FoldersItNamesMustBeTrustedToo) {
    struct FolderCase {
        const char* name;
        std::string table;
        std::function<void(const Sandbox&)> plant;
        const char* reason;
        bool needs_root = false;
    };
    const FolderCase cases[] = {
        {"bus folder writable by others", medium_table,
         [](const Sandbox& sb) {
             fs::create_directories(sb.dir() / "bus");
             fs::permissions(sb.dir() / "bus", fs::perms(01777));
         },
         "bus' is not trusted: writable by others"},
        {"bus folder of another user", medium_table,
         [](const Sandbox& sb) {
             fs::create_directories(sb.dir() / "bus");
             if (root()) {
                 ASSERT_EQ(::chown((sb.dir() / "bus").c_str(), other_user, other_group), 0);
             }
         },
         "owned by user 65534", true},
        {"log folder writable by its group",
         "adapter 0 emulated bus\ntarget 0:5 mo 128\nlog 0 logs/commands.log\n",
         [](const Sandbox& sb) {
             fs::create_directories(sb.dir() / "logs");
             fs::permissions(sb.dir() / "logs", fs::perms(0775));
         },
         "writable by its group"},
    };
    for (const FolderCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && !root()) continue;
        Sandbox sb;
        sb.write("fw.bin", download_file(balanced_firmware(0x78000, 0, 3)));
        sb.write_table(c.table);
        c.plant(sb);
        const RunResult r = sb.run({"fw.bin", "/KW", "/ID=5"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(end_line(r).find("ASPI manager not found."), std::string::npos) << ScreenGrid(r.out).dump();
        const auto lines = stderr_lines(r);
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_NE(lines[0].find("not trusted"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
        EXPECT_FALSE(sb.exists("bus/mo-5.img"));
    }
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// ---------------------------------------------------------------------------
// Every folder on the way to the table, its bus and its logs

// The refusal a run ends with when its table is not trusted: status 1, the
// manager not found, one standard error line with every piece of `says`.
void expect_refused(const RunResult& r, const std::vector<std::string>& says) {
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(end_line(r).find("ASPI manager not found."), std::string::npos) << ScreenGrid(r.out).dump();
    const auto lines = stderr_lines(r);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    for (const std::string& piece : says) EXPECT_NE(lines[0].find(piece), std::string::npos) << lines[0];
}

// A lab folder in the sandbox that the other user may write: their own
// (0755), or root's open to all without the sticky bit (0777).  Root's own
// table stands in a root-only folder elsewhere.
struct OpenLab {
    SharedMachine m;
    fs::path lab = m.sb.dir() / "lab";
    fs::path roots = m.secret.parent_path();   // root-only (0700)
    explicit OpenLab(bool others_own) {
        fs::create_directory(lab);
        if (others_own) {
            EXPECT_EQ(::chown(lab.c_str(), other_user, other_group), 0);
        } else {
            fs::permissions(lab, fs::perms(0777));
        }
        write_text(m.sb.dir() / "fw.bin", download_file(balanced_firmware(0x1000, 0, 3)));
    }
    // The owner and mode the refusal names.
    std::vector<std::string> says(bool others_own) const {
        if (others_own) return {"folder " + lab.string() + " is not trusted", "owned by user 65534", "mode 0755"};
        return {"folder " + lab.string() + " is not trusted", "owned by user 0", "mode 0777",
                "writable by others and not sticky"};
    }
};

// The table's own path, however it is spelt: a folder part that the other
// user may swap (a link of theirs in a folder they can write, their folder
// above the working folder) could hand the run any table, so the table is
// refused before it is read, naming that folder.
TEST(FoldersOnTheWay, ATablePathThroughAFolderOthersMayWriteIsRefused) {
    NEEDS_ROOT();
    for (const bool others_own : {false, true}) {
        SCOPED_TRACE(others_own ? "the other user's folder" : "root's folder open to all");
        const std::vector<std::pair<const char*, std::string>> cases = {
            // The other user's link "dir" to root's folder with root's table.
            {"--table through their link, absolute", "cd / && exec \"$ORV7DL\" --table=LAB/dir/scsimgr.conf"},
            {"--table through their link, relative", "cd LAB && exec \"$ORV7DL\" --table=dir/scsimgr.conf"},
            {"--table with .. through their folder", "cd ROOTS && exec \"$ORV7DL\" --table=../lab/dir/../dir/scsimgr.conf"},
            // ./scsimgr.conf in a folder of root's below theirs: the
            // folders above the working folder are judged too.
            {"./scsimgr.conf below their folder", "cd LAB/work && exec \"$ORV7DL\""},
        };
        for (const auto& [name, script] : cases) {
            SCOPED_TRACE(name);
            OpenLab o(others_own);
            for (const fs::path& folder : {o.roots, o.lab / "work"}) {
                fs::create_directories(folder);
                write_text(folder / "scsimgr.conf", medium_table);
                fs::permissions(folder / "scsimgr.conf", fs::perms(0644));
            }
            as_other_user([&] {
                if (::symlink(o.roots.c_str(), (o.lab / "dir").c_str()) != 0) ::_exit(125);
            });
            const std::vector<std::string> before = names_in(o.roots);
            std::string command = script;
            for (const auto& [key, value] : {std::pair<std::string, std::string>{"LAB", o.lab.string()},
                                             {"ROOTS", o.roots.string()}})
                for (std::size_t at; (at = command.find(key)) != std::string::npos;)
                    command.replace(at, key.size(), "'" + value + "'");
            command += " '" + (o.m.sb.dir() / "fw.bin").string() + "' /KW /ID=5 --output=screen --keys=stdin </dev/null";
            const RunResult r = o.m.sb.run_script(command);
            expect_refused(r, o.says(others_own));
            EXPECT_EQ(names_in(o.roots), before) << "a bus folder was made behind the link";
        }
    }
}

// Root's own table in a folder the other user may write (not sticky), or a
// table of root's elsewhere whose bus or log folder lies below such a
// folder, whatever form the path has: the other user may put a link there
// to a folder of root's and have root's lock, log and device files written
// into it.  Refused, and nothing is written behind the link.
TEST(FoldersOnTheWay, ABusOrLogFolderBelowAFolderOthersMayWriteIsRefused) {
    NEEDS_ROOT();
    struct Case {
        const char* name;
        bool table_in_lab;       // else in a root-only folder of its own
        std::string table;       // LAB: the lab folder's absolute path
    };
    const Case cases[] = {
        {"the table in their folder, its bus a link", true, "adapter 0 emulated bus\ntarget 0:4 orv7\n"},
        {"a bus folder by an absolute path", false, "adapter 0 emulated LAB/bus\ntarget 0:4 orv7\n"},
        {"a bus folder by a path with ..", false, "adapter 0 emulated ../lab/bus\ntarget 0:4 orv7\n"},
        {"a log folder by a path with ..", false,
         "adapter 0 emulated own\ntarget 0:4 orv7\nlog 0 ../lab/bus/commands.log\n"},
    };
    for (const bool others_own : {false, true}) {
        SCOPED_TRACE(others_own ? "the other user's folder" : "root's folder open to all");
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            OpenLab o(others_own);
            const fs::path table_dir = c.table_in_lab ? o.lab : o.m.sb.dir() / "own";
            fs::create_directories(table_dir);
            std::string table = c.table;
            if (const std::size_t at = table.find("LAB"); at != std::string::npos) table.replace(at, 3, o.lab.string());
            write_text(table_dir / "scsimgr.conf", table);
            fs::permissions(table_dir / "scsimgr.conf", fs::perms(0644));
            as_other_user([&] {
                if (::symlink(o.roots.c_str(), (o.lab / "bus").c_str()) != 0) ::_exit(125);
            });
            const std::vector<std::string> before = names_in(o.roots);
            const Snapshot victim = snapshot(o.m.secret);
            const RunResult r = o.m.sb.run_script("cd '" + table_dir.string() + "' && exec \"$ORV7DL\" '" +
                                                  (o.m.sb.dir() / "fw.bin").string() +
                                                  "' /D /ID=4 --output=screen --keys=stdin </dev/null");
            expect_refused(r, o.says(others_own));
            EXPECT_EQ(names_in(o.roots), before);
            EXPECT_EQ(snapshot(o.m.secret), victim);
        }
    }
}

// Folders on the way that are sticky (as /tmp), or belong to root or the
// runner and are written by them alone, are passed; so is, for root
// through sudo, a folder of the user who ran sudo, while another user's is
// still refused.
TEST(FoldersOnTheWay, SafeFoldersAndTheSudoUsersOwnArePassed) {
    NEEDS_ROOT();
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;
        const char* sudo_uid;   // nullptr: not through sudo
        bool passes;
    };
    const Case cases[] = {
        {"root's, sticky and open to all", 01777, 0, nullptr, true},
        {"root's, written by root alone", 0755, 0, nullptr, true},
        {"the sudo user's", 0755, other_user, "65534", true},
        {"the sudo user's, open to all", 0777, other_user, "65534", false},
        {"another user's under sudo", 0755, other_user, "1000", false},
        {"root's, writable by its group", 0775, 0, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SharedMachine m;
        const fs::path lab = m.sb.dir() / "lab";
        fs::create_directories(lab / "work");
        write_text(lab / "work" / "scsimgr.conf", "adapter 0 emulated bus\ntarget 0:4 orv7\nlog 0 logs/commands.log\n");
        fs::permissions(lab / "work" / "scsimgr.conf", fs::perms(0644));
        make_image(m.sb, "fw.bin");
        ASSERT_EQ(::chown(lab.c_str(), c.owner, c.owner ? other_group : 0), 0);
        ASSERT_EQ(::chmod(lab.c_str(), c.mode), 0);
        const std::string sudo = c.sudo_uid ? std::string("SUDO_UID=") + c.sudo_uid + " " : "unset SUDO_UID; ";
        const RunResult r = m.sb.run_script("cd '" + (lab / "work").string() + "' && " + sudo + "exec \"$ORV7DL\" '" +
                                            (m.sb.dir() / "fw.bin").string() +
                                            "' /D /ID=4 --output=screen --keys=stdin </dev/null");
        if (c.passes) {
            EXPECT_EQ(r.status, 0) << ScreenGrid(r.out).dump() << r.err;
            EXPECT_TRUE(r.err.empty()) << r.err;
        } else {
            expect_refused(r, {"folder " + lab.string() + " is not trusted"});
        }
    }
}

// A table with a second name (a hard link, which may stand in a folder
// that another user can write) is refused, as lock files with two names are.
TEST(FoldersOnTheWay, ATableWithTwoLinksIsRefused) {
    Sandbox sb;
    sb.write("fw.bin", download_file(balanced_firmware(0x78000, 0, 3)));
    sb.write_table(medium_table);
    ASSERT_EQ(::link((sb.dir() / "scsimgr.conf").c_str(), (sb.dir() / "second-name.conf").c_str()), 0);
    const RunResult r = sb.run({"fw.bin", "/KW", "/ID=5"});
    expect_refused(r, {"scsimgr.conf: not trusted: has more than one name (a hard link)"});
    EXPECT_FALSE(sb.exists("bus"));
}

// The folder is the owner's own, but a link stands where a state file or
// the log goes (left by an earlier mistake, or by a tool): it is never
// followed, and the file it points at stays as it was.
TEST(TrustedTable, StateFilesAndLogsAreNeverReachedThroughALink) {
    struct LinkCase {
        const char* name;
        const char* link;   // in the bus folder
        std::string table;
        std::vector<std::string> words;
    };
    const LinkCase cases[] = {
        {"the medium", "bus/mo-5.img", "adapter 0 emulated bus\ntarget 0:5 mo 128\n", {"fw.bin", "/KW", "/ID=5"}},
        {"the command log", "bus/commands.log", medium_table, {"fw.bin", "/KW", "/ID=5"}},
        // An upload would copy the file behind the link into its output.
        {"the device memory", "bus/orv7-4.mem", "adapter 0 emulated bus\ntarget 0:4 orv7\n",
         {"out.S28", "/U", "/NA", "/S512K", "/ID=4"}},
    };
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sb;
        sb.write("fw.bin", download_file(balanced_firmware(0x78000, 0, 3)));
        sb.write_table(c.table);
        sb.write("victim", "precious bytes\n");
        fs::create_directories(sb.dir() / "bus");
        fs::create_symlink(sb.dir() / "victim", sb.dir() / c.link);
        const Snapshot before = snapshot(sb.dir() / "victim");
        const RunResult r = sb.run(c.words);
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(end_line(r).find("Normal end."), std::string::npos) << ScreenGrid(r.out).dump();
        EXPECT_EQ(snapshot(sb.dir() / "victim"), before);
        EXPECT_TRUE(fs::is_symlink(sb.dir() / c.link));
        EXPECT_FALSE(sb.exists("out.S28"));
        EXPECT_EQ(r.out.find("precious bytes"), std::string::npos);
    }
}

// ---------------------------------------------------------------------------
// The folders a trusted table names, in shared folders

struct Upload {
    SharedMachine m;
    Upload() {
        m.sb.write_table(upload_table);
        m.sb.write("bus/orv7-4.mem", balanced_firmware(0x8000, 0, 9));
    }
    RunResult run(const std::string& output, std::vector<std::string> more = {}) const {
        std::vector<std::string> words = {output, "/U", "/NA", "/S512K", "/ID=4"};
        words.insert(words.end(), more.begin(), more.end());
        return m.sb.run(words, {}, "C", std::chrono::seconds(30));
    }
};

// Root works in a shared sticky folder with its own table there; another
// user plants a link, where the table names a folder, to a folder of root's.
// The link is refused by the protected-link rule, whatever part of the
// folder's path it stands for, and nothing is written behind it.
TEST(SharedFolders, AFolderLinkPlantedByAnotherUserIsNotFollowed) {
    NEEDS_ROOT();
    struct Case {
        const char* name;
        const char* table;
        const char* link;   // in the shared folder
    };
    const Case cases[] = {
        {"the bus folder", "adapter 0 emulated bus\ntarget 0:4 orv7\n", "bus"},
        {"a folder part of the bus folder's path", "adapter 0 emulated data/bus\ntarget 0:4 orv7\n", "data"},
        {"a log's folder", "adapter 0 emulated own\ntarget 0:4 orv7\nlog 0 logs/commands.log\n", "logs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SharedMachine m;
        write_text(m.shared / "scsimgr.conf", c.table);
        fs::permissions(m.shared / "scsimgr.conf", fs::perms(0644));
        write_text(m.sb.dir() / "fw.bin", download_file(balanced_firmware(0x1000, 0, 3)));
        const fs::path root_folder = m.secret.parent_path();
        as_other_user([&] {
            if (::symlink(root_folder.c_str(), (m.shared / c.link).c_str()) != 0) ::_exit(125);
        });
        const Snapshot victim = snapshot(m.secret);
        const std::vector<std::string> before = names_in(root_folder);

        const RunResult r = m.sb.run_script("cd shared && exec \"$ORV7DL\" '" + (m.sb.dir() / "fw.bin").string() +
                                            "' /D /ID=4 --output=screen --keys=stdin </dev/null");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(end_line(r).find("ASPI manager not found."), std::string::npos) << ScreenGrid(r.out).dump();
        const auto lines = stderr_lines(r);
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_TRUE(lines[0].starts_with("scsimgr.conf:")) << lines[0];
        EXPECT_NE(lines[0].find(std::string(c.link) +
                                ": a symbolic link in a shared sticky folder, owned by another user: not followed"),
                  std::string::npos)
            << lines[0];
        EXPECT_EQ(names_in(root_folder), before);
        EXPECT_EQ(snapshot(m.secret), victim);
    }
}

// A run stopped (SIGSTOP) once its first command is logged, `swap` done
// meanwhile, then continued.  The run's first commands (unit tests, sense)
// come before any that touches the device's files, and the table holds the
// run back there (a device not yet ready, or a delay before the device acts
// on each command): the test checks that the run was stopped before its
// first `touching` command was logged, so the swap came before it.
void stopped_and_swapped(const Sandbox& sb, const std::vector<std::string>& words, const std::string& touching,
                         const std::function<void()>& swap, RunResult& result) {
    BackgroundRun run(sb, words);
    const fs::path log = sb.dir() / "bus" / "commands.log";
    ASSERT_TRUE(wait_for([&] { return !read_text(log).empty(); })) << "the run logged no command";
    const long pid = std::stol(read_text(sb.dir() / "bus" / ".orv7-4.lock"));
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid_t(pid), SIGSTOP), 0);
    ASSERT_TRUE(wait_for([&] {
        const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
        const std::size_t close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
    })) << "the run did not stop";
    ASSERT_FALSE(log_shows(sb, touching)) << "stopped too late:\n" << read_text(log);
    swap();
    ASSERT_EQ(::kill(pid_t(pid), SIGCONT), 0);
    result = run.wait();
}

// Root's bus folder is renamed and a folder put under its name while a run
// goes on.  (Another user can no longer do this: a table whose folders
// others may write without the sticky bit is refused, see
// ATableInAFolderOthersMayWriteIsRefused; a tool of root's still can.)  The
// run holds the folder it reached at its start: an upload reads the
// memory it began with, never the planted one, and a download saves into
// that folder, never into the new one.
TEST(SharedFolders, ABusFolderSwappedDuringTheRunChangesNothing) {
    NEEDS_ROOT();
    const std::string table = "adapter 0 emulated bus\ntarget 0:4 orv7\nlog 0 bus/commands.log\n";
    const std::string roots_memory = balanced_firmware(0x8000, 0, 9);
    const std::string planted_memory = balanced_firmware(0x8000, 0, 5);
    struct Case {
        const char* name;
        std::vector<std::string> words;
        const char* touching;   // the first command that reads or writes the device's files
        const char* hold_back;  // the rule that holds the run back before it
    };
    const Case cases[] = {
        // The upload waits for the device to become ready first.
        {"upload", {"up.S28", "/U", "/NA", "/S512K", "/ID=4"}, "0:4 F1", "fault 0:4 not-ready 40\n"},
        // A download in few large pieces, each command held back.
        {"download", {"fw.bin", "/D", "/ID=4", "/STEP=40"}, "0:4 3B", "delay 0:4 200ms\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sb;
        make_image(sb, "fw.bin");
        sb.write("bus/orv7-4.mem", roots_memory);
        // What the job gives without interference.
        sb.write_table(table);
        const RunResult plain = sb.run(c.words);
        ASSERT_EQ(plain.status, 0) << ScreenGrid(plain.out).dump() << plain.err;
        const std::string expected_output = c.words[0] == "up.S28" ? sb.read("up.S28") : "";
        const std::string expected_memory = sb.read("bus/orv7-4.mem");
        if (c.words[0] == "up.S28") fs::remove(sb.dir() / "up.S28");
        write_text(sb.dir() / "bus/orv7-4.mem", roots_memory);
        fs::remove(sb.dir() / "bus/commands.log");
        sb.write_table(table + c.hold_back);

        RunResult r;
        stopped_and_swapped(sb, c.words, c.touching, [&] {
            ASSERT_EQ(::rename((sb.dir() / "bus").c_str(), (sb.dir() / "bus.root").c_str()), 0);
            ASSERT_EQ(::mkdir((sb.dir() / "bus").c_str(), 0755), 0);
            write_text(sb.dir() / "bus/orv7-4.mem", planted_memory);
        }, r);
        if (HasFatalFailure()) return;
        const Snapshot planted = snapshot(sb.dir() / "bus/orv7-4.mem");
        EXPECT_EQ(r.status, 0) << ScreenGrid(r.out).dump() << r.err;
        EXPECT_EQ(sb.read("bus.root/orv7-4.mem"), expected_memory);
        if (c.words[0] == "up.S28") {
            EXPECT_TRUE(sb.read("up.S28") == expected_output) << "not root's memory";
        }
        // The new folder holds what was put there, as it was put.
        EXPECT_EQ(names_in(sb.dir() / "bus"), std::vector<std::string>{"orv7-4.mem"});
        EXPECT_EQ(snapshot(sb.dir() / "bus/orv7-4.mem"), planted);
        EXPECT_EQ(planted.bytes, planted_memory);
        // The rest of the run's log went on in root's folder.
        EXPECT_TRUE(log_shows(sb, c.touching, "bus.root/commands.log"));
    }
}

// The lock file of an emulated device is 0600 and its folder owner's (an
// older 0644 one is narrowed before it is locked): another user who may
// read the bus folder cannot open it, and so cannot hold it to keep root's
// runs off the device.
TEST(SharedFolders, AnotherUserCannotHoldAnEmulatedDevicesLock) {
    NEEDS_ROOT();
    for (const bool older : {false, true}) {
        SCOPED_TRACE(older ? "an older 0644 lock file" : "a new lock file");
        Upload u;
        const fs::path lock = u.m.sb.dir() / "bus/.orv7-4.lock";
        if (older) put_file(lock, "", 0644);
        const RunResult r = u.run("up.S28");
        ASSERT_EQ(r.status, 0) << ScreenGrid(r.out).dump() << r.err;
        struct stat folder {}, st {};
        ASSERT_EQ(::stat((u.m.sb.dir() / "bus").c_str(), &folder), 0);
        ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, folder.st_uid);
        EXPECT_EQ(folder.st_mode & 0005, 0005u) << "the other user may read the bus folder";
        // The other user tries to open it, for reading as for writing, to
        // take the lock.
        as_other_user([&] {
            for (const int flags : {O_RDONLY, O_WRONLY, O_RDWR}) {
                const int fd = ::open(lock.c_str(), flags | O_CLOEXEC);
                if (fd >= 0 || errno != EACCES) ::_exit(125);
            }
        });
        // And root's next run takes the device.
        EXPECT_EQ(u.run("up.S28").status, 0);
    }
}

// ---------------------------------------------------------------------------
// Outputs in a shared sticky folder

TEST(SafeOutputs, ALinkPlantedByAnotherUserInASharedFolderIsNotFollowed) {
    NEEDS_ROOT();
    Upload u;
    as_other_user([&] { ::symlink(u.m.secret.c_str(), (u.m.shared / "out.S28").c_str()); });
    const Snapshot victim = snapshot(u.m.secret);
    const Snapshot link = snapshot(u.m.shared / "out.S28");
    ASSERT_EQ(link.uid, other_user);

    const RunResult r = u.run("shared/out.S28");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(end_line(r).find("shared/out.S28  don't save."), std::string::npos) << ScreenGrid(r.out).dump();
    EXPECT_NE(r.err.find("orv7dl: shared/out.S28: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("symbolic link"), std::string::npos) << r.err;
    EXPECT_EQ(snapshot(u.m.secret), victim);
    EXPECT_EQ(snapshot(u.m.shared / "out.S28"), link);
    EXPECT_TRUE(hidden_files(u.m.shared).empty());
    // The job stopped before its blocks: only the probe read below the ODC
    // part, which comes before the outputs are opened, went to the device.
    EXPECT_LE(with_opcode(commands(u.m.sb), op_read_memory).size(), 1u);
}

// Where the rule does follow a link (it belongs to the folder's owner or to
// the user who runs), the link's target is replaced and the link stays.
TEST(SafeOutputs, ALinkOfTheFolderOwnerIsFollowed) {
    NEEDS_ROOT();
    Upload u;
    put_file(u.m.sb.dir() / "real.S28", "old", 0640);
    ASSERT_EQ(::symlink((u.m.sb.dir() / "real.S28").c_str(), (u.m.shared / "out.S28").c_str()), 0);
    const RunResult r = u.run("shared/out.S28");
    ASSERT_EQ(r.status, 0) << ScreenGrid(r.out).dump() << r.err;
    EXPECT_TRUE(fs::is_symlink(u.m.shared / "out.S28"));
    EXPECT_TRUE(u.m.sb.read("real.S28").starts_with("S2140080"));
    EXPECT_EQ(mode_of(u.m.sb.dir() / "real.S28"), 0640u);
    EXPECT_TRUE(hidden_files(u.m.shared).empty());
    EXPECT_TRUE(hidden_files(u.m.sb.dir()).empty());
}

// A set-user-ID file of another user, in that user's own folder, replaced
// by root: the new bytes keep the permission bits without set-user-ID,
// set-group-ID and sticky, and the file keeps its owner and group.  (In a
// shared sticky folder such a file is refused: SharedOutputs.)
TEST(SafeOutputs, AReplacedFileKeepsItsOwnerAndLosesSetIdBits) {
    NEEDS_ROOT();
    Upload u;
    const fs::path theirs = u.m.shared / "theirs";
    as_other_user([&] {
        if (::mkdir(theirs.c_str(), 0755) != 0) ::_exit(124);
        put_file(theirs / "out.S28", "#!/bin/sh\necho hi\n", 06755);
    });
    ASSERT_EQ(snapshot(theirs / "out.S28").mode & 07777, 06755u);

    const RunResult r = u.run("shared/theirs/out.S28");
    ASSERT_EQ(r.status, 0) << ScreenGrid(r.out).dump() << r.err;
    const Snapshot after = snapshot(theirs / "out.S28");
    EXPECT_TRUE(after.bytes.starts_with("S2140080"));
    EXPECT_EQ(after.mode & 07777, 0755u);
    EXPECT_EQ(after.uid, other_user);
    EXPECT_EQ(after.gid, other_group);
    EXPECT_TRUE(hidden_files(theirs).empty());
}

TEST(SafeOutputs, ANameThatIsNoRegularFileIsNeverReplaced) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const Case cases[] = {
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }},
        {"link to a FIFO",
         [](const fs::path& p) {
             ASSERT_EQ(::mkfifo((p.string() + ".fifo").c_str(), 0644), 0);
             fs::create_symlink(p.filename().string() + ".fifo", p);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sb;
        sb.write_table(upload_table);
        sb.write("bus/orv7-4.mem", balanced_firmware(0x8000, 0, 9));
        c.make(sb.dir() / "out.S28");
        const Snapshot before = snapshot(sb.dir() / "out.S28");
        const RunResult r = sb.run({"out.S28", "/U", "/NA", "/S512K", "/ID=4"}, {}, "C", std::chrono::seconds(20));
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(end_line(r).find("out.S28  don't save."), std::string::npos) << ScreenGrid(r.out).dump();
        EXPECT_NE(r.err.find("orv7dl: out.S28: "), std::string::npos) << r.err;
        EXPECT_EQ(snapshot(sb.dir() / "out.S28"), before);
        EXPECT_TRUE(hidden_files(sb).empty());
    }
}

// The temporary name is short: a final name of the longest length a
// folder allows works.
TEST(SafeOutputs, AFinalNameOfTheLongestLengthWorks) {
    for (std::size_t length : {248u, 255u}) {
        SCOPED_TRACE(length);
        Sandbox sb;
        sb.write_table(upload_table);
        sb.write("bus/orv7-4.mem", balanced_firmware(0x8000, 0, 9));
        const std::string name = std::string(length - 4, 'n') + ".S28";
        const RunResult r = sb.run({name, "/U", "/NA", "/S512K", "/ID=4"});
        ASSERT_EQ(r.status, 0) << ScreenGrid(r.out).dump() << r.err;
        EXPECT_TRUE(sb.read(name).starts_with("S2140080"));
        EXPECT_TRUE(hidden_files(sb).empty());
    }
}

// ---------------------------------------------------------------------------
// The revision file

TEST(RevisionFile, ALinkPlantedByAnotherUserIsNotFollowed) {
    NEEDS_ROOT();
    SharedMachine m;
    // Root works in the shared folder: its table and bus are its own.
    std::filesystem::create_directories(m.shared / "bus");
    fs::permissions(m.shared / "bus", fs::perms(0755));
    write_text(m.shared / "scsimgr.conf", upload_table);
    fs::permissions(m.shared / "scsimgr.conf", fs::perms(0644));
    write_text(m.shared / "bus" / "orv7-4.mem", balanced_firmware(0x8000, 0, 9));
    const fs::path nowhere = m.sb.dir() / "secret" / "created-by-the-run";
    struct Case {
        const char* name;
        fs::path target;
    };
    for (const Case& c : {Case{"to a root file", m.secret}, Case{"to a missing name", nowhere}}) {
        SCOPED_TRACE(c.name);
        fs::remove(m.shared / "firm_rev.dat");
        as_other_user([&] { ::symlink(c.target.c_str(), (m.shared / "firm_rev.dat").c_str()); });
        const Snapshot victim = snapshot(m.secret);
        const std::string command = "cd '" + m.shared.string() + "' && '" + ORV7DL_PATH +
                                    "' up.S28 /U /NA /TS /S512K /ID=4 --output=screen --keys=stdin </dev/null";
        const RunResult r = m.sb.run_script(command);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(end_line(r).find("firm_rev.dat  don't open."), std::string::npos) << ScreenGrid(r.out).dump();
        EXPECT_NE(r.err.find("orv7dl: firm_rev.dat: "), std::string::npos) << r.err;
        EXPECT_EQ(snapshot(m.secret), victim);
        EXPECT_FALSE(fs::exists(fs::symlink_status(nowhere)));
        EXPECT_FALSE(fs::exists(m.shared / "up.S28"));
        EXPECT_TRUE(hidden_files(m.shared).empty());
    }
}

TEST(RevisionFile, IsAppendedOnlyAsARegularFile) {
    Sandbox sb;
    sb.write_table(upload_table);
    sb.write("bus/orv7-4.mem", balanced_firmware(0x8000, 0, 9));
    ASSERT_EQ(::mkfifo((sb.dir() / "firm_rev.dat").c_str(), 0644), 0);
    const RunResult r = sb.run({"up.S28", "/U", "/NA", "/TS", "/S512K", "/ID=4"}, {}, "C", std::chrono::seconds(20));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(end_line(r).find("firm_rev.dat  don't open."), std::string::npos) << ScreenGrid(r.out).dump();
    EXPECT_NE(r.err.find("orv7dl: firm_rev.dat: is not a regular file"), std::string::npos) << r.err;
}

// ---------------------------------------------------------------------------
// Names on the screen

TEST(ShownNames, ControlCharactersOfANameNeverReachTheTerminal) {
    Sandbox sb;
    sb.write_table(upload_table);
    sb.write("bus/orv7-4.mem", balanced_firmware(0x8000, 0, 9));
    const std::string name = "a\x1b]0;owned\x07\x1b[2Jb.S28";
    const RunResult up = sb.run({name, "/U", "/NA", "/TS", "/S512K", "/ID=4"});
    ASSERT_EQ(up.status, 0) << ScreenGrid(up.out).dump() << up.err;
    EXPECT_EQ(up.out.find("\x1b]0;"), std::string::npos);
    EXPECT_EQ(up.out.find("owned\x07"), std::string::npos);
    EXPECT_NE(up.out.find("a?]0;owned??[2Jb.S28"), std::string::npos) << ScreenGrid(up.out).dump();
    // The file itself has the real name.
    EXPECT_TRUE(sb.read(name).starts_with("S2140080"));
}

// ---------------------------------------------------------------------------
// Writes that fail by a signal's default: the run ends through its failure path

TEST(FailedWrites, AFileSizeLimitEndsTheRunAsAWriteErrorWithoutLitter) {
    Sandbox sb;
    sb.write_table(upload_table);
    sb.write("bus/orv7-4.mem", balanced_firmware(0x78000, 0, 9));
    sb.write("out.S28", "old S-records\r\n");
    // 100 blocks of 512 bytes: far less than the S-records of 480 KiB.
    const RunResult r =
        sb.run_script("ulimit -f 100; exec \"$ORV7DL\" out.S28 /U /NA /ID=4 --output=screen --keys=stdin");
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(end_line(r).find("Normal end."), std::string::npos) << ScreenGrid(r.out).dump();
    EXPECT_EQ(sb.read("out.S28"), "old S-records\r\n");
    EXPECT_TRUE(hidden_files(sb).empty());
}

TEST(FailedWrites, AClosedPipeOnStandardOutputDoesNotKillTheRun) {
    Sandbox sb;
    sb.write_table(upload_table);
    sb.write("bus/orv7-4.mem", balanced_firmware(0x78000, 0, 9));
    // The reader has gone before the first byte (the FIFO's only reader is
    // closed first): the program must end by itself, never by SIGPIPE, and
    // leave no temporary file.  (The upload of 0x78000 bytes as S2 records
    // of 16 bytes with CR LF makes 1413134 bytes.)
    const RunResult r = sb.run_script(
        "mkfifo gone; exec 4<>gone 5>gone; exec 4<&-; "
        "\"$ORV7DL\" out.S28 /U /NA /ID=4 --output=plain >&5; echo \"status=$?\"; rm gone");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_NE(r.out.find("status="), std::string::npos) << r.out;
    const int status = std::stoi(r.out.substr(r.out.find("status=") + 7));
    EXPECT_NE(status, 128 + SIGPIPE) << r.out;
    // A screen nobody reads does not cut the job short: the device work and
    // the output complete; the lost lines make the run a failure, said once.
    EXPECT_EQ(status, 1) << r.out;
    EXPECT_EQ(r.err, "orv7dl: standard output: Broken pipe\n");
    EXPECT_EQ(sb.read("out.S28").size(), 1413134u);
    EXPECT_TRUE(hidden_files(sb).empty());
}

}  // namespace
}  // namespace orv7::test
