// The emulated bus's files when something is wrong with them: a state file
// the device cannot use says which file and why in the failed command's own
// reason line, and a command log that a full disk cut mid-line keeps its
// lines whole in the next run.  The full disk is a small tmpfs the test
// mounts (as root) and unmounts on every end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/other_user.h"
#include "transfer_fixture.h"

namespace orv7::test {
namespace {

namespace fs = std::filesystem;

// A tmpfs of `bytes` at `at`, root's and 0755 (so that a table trusts it),
// gone with the object whatever the test's end.
class SmallDisk {
public:
    SmallDisk(const fs::path& at, std::size_t bytes) : at_(at) {
        fs::create_directories(at_);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }
    // Fills what room is left with a file of its own; false when nothing
    // was left to fill.
    void fill() const {
        const int fd = ::open((at_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        const std::string page(4096, 'f');
        while (::write(fd, page.data(), page.size()) > 0) {
        }
        // What is left of the last page.
        while (::write(fd, "f", 1) > 0) {
        }
        ::close(fd);
    }
    void empty() const { fs::remove(at_ / "filler"); }

private:
    fs::path at_;
    bool mounted_ = false;
};

std::vector<std::string> err_lines(const RunResult& r) { return lines_of(r.err); }

// Every state file the device cannot use, in the failed command's reason:
// which file, and the system's words (or the program's own for a refusal).
TEST(StateFiles, AFailedStateFileIsNamedInTheReasonLineWithWhy) {
    struct Case {
        const char* name;
        std::function<void(const Sandbox&)> plant;
        std::vector<std::string> words;
        std::string says;   // after "Internal target failure; "
    };
    const Case cases[] = {
        {"a link", [](const Sandbox& sb) { fs::create_symlink(sb.dir() / "victim", sb.dir() / "bus/orv7-4.mem"); },
         {"out.S28", "/U", "/NA", "/S512K", "/ID=4"}, "emulated device: ./bus/orv7-4.mem is a symbolic link, not a state file"},
        {"a FIFO", [](const Sandbox& sb) { ASSERT_EQ(::mkfifo((sb.dir() / "bus/orv7-4.mem").c_str(), 0644), 0); },
         {"out.S28", "/U", "/NA", "/S512K", "/ID=4"}, "emulated device: ./bus/orv7-4.mem is not a regular file"},
        {"a FIFO, at the download's commit",
         [](const Sandbox& sb) { ASSERT_EQ(::mkfifo((sb.dir() / "bus/orv7-4.mem").c_str(), 0644), 0); },
         {"fw.bin", "/D", "/ID=4"}, "emulated device: ./bus/orv7-4.mem is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sb;
        sb.write_table("adapter 0 emulated bus\ntarget 0:4 orv7\n");
        make_image(sb, "fw.bin", "--seed 31");
        sb.write("victim", "precious\n");
        fs::create_directories(sb.dir() / "bus");
        c.plant(sb);
        const RunResult r = sb.run_as_is(c.words);
        EXPECT_EQ(r.status, 1);
        const auto lines = err_lines(r);
        ASSERT_FALSE(lines.empty()) << r.err;
        EXPECT_EQ(lines[0], "orv7dl: target 4 of adapter 0: Hardware Error: Internal target failure; " + c.says) << r.err;
        EXPECT_EQ(sb.read("victim"), "precious\n");
    }
}

TEST(StateFiles, AFullDiskIsNamedInTheReasonLineWithTheSystemsWords) {
    NEEDS_ROOT();
    Sandbox sb;
    SmallDisk disk(sb.dir() / "bus", 256 * 1024);
    ASSERT_TRUE(disk.mounted());
    sb.write_table("adapter 0 emulated bus\ntarget 0:4 orv7\n");
    const std::string old_memory = balanced_firmware(0x1000, 0, 5);
    sb.write("bus/orv7-4.mem", old_memory);
    make_image(sb, "fw.bin", "--seed 31");
    // The lock file first: only the download's own bytes find no room.
    ASSERT_EQ(sb.run_as_is({"out.S28", "/U", "/NA", "/S512K", "/ID=4"}).status, 0);
    fs::remove(sb.dir() / "out.S28");
    disk.fill();
    const RunResult r = sb.run_as_is({"fw.bin", "/D", "/ID=4"});
    EXPECT_EQ(r.status, 1);
    const std::regex line(
        "orv7dl: target 4 of adapter 0: Hardware Error: Internal target failure; emulated device: "
        "[^\n]*\\./bus/orv7-4\\.mem: No space left on device");
    EXPECT_TRUE(std::regex_search(r.err, line)) << r.err;
    disk.empty();
    EXPECT_EQ(sb.read("bus/orv7-4.mem"), old_memory);
}

// A log line a full disk cut short stays as it was, and the next run's
// first line begins on a line of its own.
TEST(CommandLog, ALogCutMidLineGetsItsLineFeedBeforeTheNextRunsFirstLine) {
    NEEDS_ROOT();
    Sandbox sb;
    SmallDisk disk(sb.dir() / "logs", 64 * 1024);
    ASSERT_TRUE(disk.mounted());
    sb.write_table("adapter 0 emulated bus\ntarget 0:4 orv7\nlog 0 logs/commands.log\n");
    sb.write("bus/orv7-4.mem", balanced_firmware(0x8000, 0, 9));
    const std::vector<std::string> upload = {"out.S28", "/U", "/NA", "/S512K", "/ID=4"};
    // Whole pages but the last few bytes of the log's own: the next lines
    // find no room beyond them.
    sb.write("logs/commands.log", std::string(4096 - 10, '#') + "\n");
    disk.fill();
    const RunResult cut = sb.run_as_is(upload);
    EXPECT_EQ(cut.status, 1);
    EXPECT_NE(cut.err.find("written only in part"), std::string::npos) << cut.err;
    const std::string after_cut = sb.read("logs/commands.log");
    ASSERT_EQ(after_cut.size(), 4096u);
    ASSERT_NE(after_cut.back(), '\n') << "the disk did not cut the line";

    disk.empty();
    const RunResult next = sb.run_as_is(upload);
    EXPECT_EQ(next.status, 0) << next.err;
    const std::string log = sb.read("logs/commands.log");
    ASSERT_TRUE(log.starts_with(after_cut + "\n")) << log.substr(4000, 200);
    // Every line of the new run is whole, in the log's format.
    const std::regex whole("[0-9]+:[0-9]+ [0-9A-F]+ (in|out|none) [0-9]+ [a-z]+(=[0-9A-F/]+)?");
    const auto lines = lines_of(log.substr(after_cut.size() + 1));
    ASSERT_FALSE(lines.empty());
    for (const std::string& l : lines) EXPECT_TRUE(std::regex_match(l, whole)) << l;
    EXPECT_EQ(log.back(), '\n');

    // A log that ends with its line feed gets none more.
    const RunResult again = sb.run_as_is(upload);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(sb.read("logs/commands.log").find("\n\n"), std::string::npos);
}

}  // namespace
}  // namespace orv7::test
