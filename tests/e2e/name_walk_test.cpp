// Names are walked one part at a time, as root in a shared sticky folder
// where another user (65534, played by a forked child) plants links: every
// link met, in a folder part, at the end or as a later hop of a chain, is
// followed only where the protected-link rule would, and a refusal names
// the hop.  Outputs are written as unnamed files until the commit, so even
// a kill that cannot be caught leaves no temporary file beside them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "background_run.h"
#include "support/other_user.h"
#include "transfer_fixture.h"

namespace orv7::test {
namespace {

namespace fs = std::filesystem;

// What the program says of a link the rule refuses.
constexpr const char* refused_text = "a symbolic link in a shared sticky folder, owned by another user: not followed";

constexpr const char* upload_table =
    "adapter 0 emulated bus\n"
    "target 0:4 orv7\n"
    "log 0 bus/commands.log\n";

// Every entry of a folder, hidden ones too.
std::set<std::string> entries(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

void other_users_link(const fs::path& target, const fs::path& link) {
    as_other_user([&] {
        if (::symlink(target.c_str(), link.c_str()) != 0) ::_exit(125);
    });
}

void put_file(const fs::path& path, const std::string& bytes, mode_t mode) {
    write_text(path, bytes);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// A sandbox the other user can pass through, with a shared sticky folder
// ("shared", 1777, as /tmp is), a root-only folder with a secret in it, and
// an upload's device memory.
struct SharedMachine {
    Sandbox sb;
    fs::path shared = sb.dir() / "shared";
    fs::path secret_folder = sb.dir() / "secret";
    fs::path secret = secret_folder / "victim";

    SharedMachine() {
        fs::permissions(sb.dir(), fs::perms(0755));
        fs::create_directories(shared);
        fs::permissions(shared, fs::perms(01777));
        fs::create_directories(secret_folder);
        fs::permissions(secret_folder, fs::perms(0700));
        put_file(secret, "root's secret, line one\nline two\n", 0600);
        sb.write_table(upload_table);
        sb.write("bus/orv7-4.mem", balanced_firmware(0x8000, 0, 9));
    }
};

const std::vector<std::string> upload_words = {"/U", "/NA", "/S512K", "/ID=4"};

struct RefusedCase {
    const char* name;
    std::function<void(SharedMachine&)> plant;
    std::string word;                                   // the file name given
    std::vector<std::string> job;                       // the words after it
    const char* end;                                    // the end line's message
    std::function<std::string(const SharedMachine&)> hop;   // how the reason names the refused hop
};

TEST(NameWalk, ALinkOfAnotherUserIsRefusedWhereverItStandsInTheName) {
    NEEDS_ROOT();
    const RefusedCase cases[] = {
        {"the second hop of root's own chain (an output)",
         [](SharedMachine& m) {
             fs::create_symlink(m.shared / "hop", m.shared / "chain.s28");
             other_users_link(m.secret, m.shared / "hop");
         },
         "shared/chain.s28", upload_words, "shared/chain.s28  don't save.",
         [](const SharedMachine& m) { return "shared/chain.s28 -> " + (m.shared / "hop").string() + ": "; }},
        {"the second hop of root's own chain (an input)",
         [](SharedMachine& m) {
             put_file(m.secret_folder / "fw.bin", download_file(balanced_firmware(0x78000, 0, 4)), 0600);
             fs::create_symlink(m.shared / "hop", m.shared / "fw.bin");
             other_users_link(m.secret_folder / "fw.bin", m.shared / "hop");
         },
         "shared/fw.bin", {"/D", "/ID=4"}, "shared/fw.bin  don't open.",
         [](const SharedMachine& m) { return "shared/fw.bin -> " + (m.shared / "hop").string() + ": "; }},
        {"a folder part",
         [](SharedMachine& m) { other_users_link(m.secret_folder, m.shared / "dir"); },
         "shared/dir/out.S28", upload_words, "shared/dir/out.S28  don't save.",
         [](const SharedMachine&) { return std::string("shared/dir: "); }},
        {"a folder part left again by ..",
         [](SharedMachine& m) { other_users_link(m.secret_folder, m.shared / "dir"); },
         "shared/dir/../out.S28", upload_words, "shared/dir/../out.S28  don't save.",
         [](const SharedMachine&) { return std::string("shared/dir: "); }},
        {"a folder part reached through root's own link",
         [](SharedMachine& m) {
             fs::create_symlink(m.shared / "dir", m.shared / "mine");
             other_users_link(m.secret_folder, m.shared / "dir");
         },
         "shared/mine/out.S28", upload_words, "shared/mine/out.S28  don't save.",
         [](const SharedMachine& m) { return "shared/mine (" + (m.shared / "dir").string() + "): "; }},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        SharedMachine m;
        c.plant(m);
        const Snapshot victim = snapshot(m.secret);
        const auto victim_folder = entries(m.secret_folder);
        const auto shared_before = entries(m.shared);
        std::vector<std::string> words = {c.word};
        words.insert(words.end(), c.job.begin(), c.job.end());

        const RunResult r = m.sb.run(words, {}, "C", std::chrono::seconds(30));
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(end_line(r).find(c.end), std::string::npos) << ScreenGrid(r.out).dump();
        const auto lines = lines_of(r.err);
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_EQ(lines[0], "orv7dl: " + c.word + ": " + c.hop(m) + refused_text);

        EXPECT_EQ(snapshot(m.secret), victim);
        EXPECT_EQ(entries(m.secret_folder), victim_folder);
        EXPECT_EQ(entries(m.shared), shared_before);
        EXPECT_FALSE(m.sb.exists("out.S28"));
        // Nothing was written to the device, nor read from it into an output.
        const auto log = commands(m.sb);
        EXPECT_TRUE(with_opcode(log, op_write_buffer).empty());
        EXPECT_LE(with_opcode(log, op_read_memory).size(), 1u);
    }
}

// Links the rule lets through still work: root's own chain in the shared
// folder, root's own link as a folder part, and another user's link in a
// folder that is writable by all but not sticky (the system follows those
// too).
TEST(NameWalk, LinksTheRuleAllowsAreFollowedToTheEnd) {
    NEEDS_ROOT();
    struct AllowedCase {
        const char* name;
        std::function<void(SharedMachine&)> plant;
        std::string word;
        std::string written;   // the file that gets the S-records, relative to the sandbox
        std::vector<std::string> links;   // links that must stay links
    };
    const AllowedCase cases[] = {
        {"root's chain of two hops",
         [](SharedMachine& m) {
             fs::create_symlink(m.shared / "hop", m.shared / "chain.s28");
             fs::create_symlink("../real.S28", m.shared / "hop");
         },
         "shared/chain.s28", "real.S28", {"shared/chain.s28", "shared/hop"}},
        {"root's link as a folder part",
         [](SharedMachine& m) {
             fs::create_directory(m.sb.dir() / "outdir");
             fs::create_symlink(m.sb.dir() / "outdir", m.shared / "outdir");
             put_file(m.sb.dir() / "outdir" / "real.S28", "old", 0640);
         },
         "shared/outdir/real.S28", "outdir/real.S28", {"shared/outdir"}},
        {"another user's link in a folder that is not sticky",
         [](SharedMachine& m) {
             fs::create_directory(m.sb.dir() / "open");
             fs::permissions(m.sb.dir() / "open", fs::perms(0777));
             other_users_link(m.sb.dir() / "real.S28", m.sb.dir() / "open" / "out.S28");
         },
         "open/out.S28", "real.S28", {"open/out.S28"}},
    };
    for (const AllowedCase& c : cases) {
        SCOPED_TRACE(c.name);
        SharedMachine m;
        put_file(m.sb.dir() / "real.S28", "old", 0640);
        c.plant(m);
        std::vector<std::string> words = {c.word};
        words.insert(words.end(), upload_words.begin(), upload_words.end());
        const RunResult r = m.sb.run(words, {}, "C", std::chrono::seconds(30));
        ASSERT_EQ(r.status, 0) << ScreenGrid(r.out).dump() << r.err;
        EXPECT_TRUE(r.err.empty()) << r.err;
        const fs::path written = m.sb.dir() / c.written;
        EXPECT_TRUE(read_text(written).starts_with("S2140080"));
        EXPECT_EQ(mode_of(written), 0640u);
        for (const std::string& link : c.links) EXPECT_TRUE(fs::is_symlink(m.sb.dir() / link)) << link;
        EXPECT_TRUE(hidden_files(m.shared).empty());
        EXPECT_TRUE(hidden_files(written.parent_path()).empty());
    }
}

// ---------------------------------------------------------------------------
// A kill that cannot be caught

// The program started with its working folder `dir`, every standard
// descriptor on /dev/null.
pid_t start_program(const fs::path& dir, const std::vector<std::string>& words) {
    std::vector<std::string> storage = {"orv7dl"};
    storage.insert(storage.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (std::string& w : storage) argv.push_back(w.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
        for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
        ::setenv("LC_ALL", "C", 1);
        ::execv(ORV7DL_PATH, argv.data());
        ::_exit(127);
    }
    return pid;
}

char state_of(pid_t pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// The files `pid` holds open that live in `dir` without a name (an
// unnamed file shows as "DIR/#INODE (deleted)").
std::vector<std::string> unnamed_files_in(pid_t pid, const fs::path& dir) {
    std::vector<std::string> out;
    const std::string prefix = fs::canonical(dir).string() + "/#";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const std::string target = fs::read_symlink(e.path(), ec).string();
        if (target.starts_with(prefix) && target.ends_with(" (deleted)")) out.push_back(target);
    }
    return out;
}

std::size_t memory_reads_logged(const Sandbox& sb) {
    const std::string text = read_text(sb.dir() / "bus/commands.log");
    std::size_t n = 0;
    for (std::size_t at = text.find("0:4 F1"); at != std::string::npos; at = text.find("\n0:4 F1", at + 1)) ++n;
    return n;
}

TEST(UnnamedOutputs, AnUploadKilledMidWriteLeavesNoTemporaryAndTheEarlierOutputs) {
    Sandbox sb;
    // 5 ms a command: the 1920 block reads take about ten seconds.
    sb.write_table("adapter 0 emulated bus\ntarget 0:4 orv7\ndelay 0:4 5ms\nlog 0 bus/commands.log\n");
    sb.write("bus/orv7-4.mem", balanced_firmware(0x78000, 0, 9));
    sb.write("out.S28", "old S-records\r\n");
    sb.write("out.BIN", "old binary");
    ::chmod((sb.dir() / "out.S28").c_str(), 0640);
    const Snapshot srec = snapshot(sb.dir() / "out.S28"), binary = snapshot(sb.dir() / "out.BIN");

    const pid_t pid = start_program(sb.dir(), {"out.S28", "out.BIN", "/U", "/NA", "/FB", "/ID=4", "--output=plain"});
    ASSERT_GT(pid, 0);
    // The outputs are opened after the probe read, before the first block:
    // stop the run once blocks are being read and written.
    const bool reading = wait_for([&] { return memory_reads_logged(sb) >= 20; });
    ::kill(pid, SIGSTOP);
    const bool stopped = wait_for([&] { return state_of(pid) == 'T'; });
    const auto unnamed = unnamed_files_in(pid, sb.dir());
    const auto hidden = hidden_files(sb);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(reading) << "the upload never got to its blocks";
    ASSERT_TRUE(stopped);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "it ended before the kill: " << status;

    // Both outputs were being written, neither under a name.
    EXPECT_EQ(unnamed.size(), 2u);
    EXPECT_TRUE(hidden.empty()) << hidden.front();
    EXPECT_LT(memory_reads_logged(sb), 1921u);
    // The kill left nothing, and the earlier outputs as they were.
    EXPECT_TRUE(hidden_files(sb).empty()) << hidden_files(sb).front();
    EXPECT_EQ(snapshot(sb.dir() / "out.S28"), srec);
    EXPECT_EQ(snapshot(sb.dir() / "out.BIN"), binary);
    EXPECT_EQ(entries(sb.dir()), (std::set<std::string>{"bus", "out.BIN", "out.S28", "scsimgr.conf"}));
}

}  // namespace
}  // namespace orv7::test
