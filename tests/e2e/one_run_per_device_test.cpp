// Devices are used one run at a time: a second run on a target that a run
// holds ends at once with code 25, naming the holder, and sends nothing;
// the device keeps exactly the first run's work.  Runs on other targets of
// the same bus go on side by side.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "emulated_bus.h"
#include "background_run.h"
#include "transfer_fixture.h"

namespace orv7::test {
namespace {

// The user the runs run as, as the in-use line names it.
std::string user_name() {
    const passwd* entry = ::getpwuid(::geteuid());
    return entry ? entry->pw_name : std::to_string(::geteuid());
}

constexpr std::size_t firmware_length = 0x78000;


struct Job {
    const char* name;
    const char* target;   // "0:5"
    std::vector<std::string> words;
    std::size_t commands;                                   // what one run sends
    std::function<std::string(const Sandbox&)> device_image;   // what the device holds afterwards
};

// The same image at the four areas of a 128 MB medium, or "" when they differ.
std::string medium_areas(const Sandbox& sb) {
    std::string first;
    for (uint64_t lba : {100u, 1100u, 246717u, 247717u}) {
        const std::string area = medium_area(sb, lba, firmware_length);
        if (first.empty()) first = area;
        if (area != first) return "";
    }
    return first;
}

// Slow devices (each run takes some five seconds), so that the first run
// is still at work when the second has started, even under valgrind.
std::string table(const std::string& delays = "delay 0:4 40ms\ndelay 0:5 10ms\n") {
    return emulated_table({"0:4 orv7", "0:5 mo 128"}, delays);
}

TEST(OneRunPerDevice, SecondRunOnAHeldTargetIsRefusedBeforeItsFirstCommand) {
    const Job jobs[] = {
        // Two unit tests, a sense request and READ CAPACITY, then 120 pieces to each of four areas.
        {"disk write", "0:5", {"/KW", "/ID=5"}, 4 + 4 * firmware_length / 4096, medium_areas},
        // Two unit tests and a sense request, the header, 120 blocks of 4096 and the commit.
        {"download", "0:4", {"/D", "/ID=4", "/STEP=10"}, 3 + 1 + firmware_length / 4096 + 1,
         [](const Sandbox& sb) { return sb.read("bus/orv7-4.mem"); }},
    };
    for (const Job& job : jobs) {
        SCOPED_TRACE(job.name);
        Sandbox sb;   // a fresh bus: the first run also creates the device's files
        sb.write_table(table());
        make_image(sb, "first.bin", "--seed 31");
        make_image(sb, "second.bin", "--seed 32");
        const std::string first = sb.read("first.bin").substr(64);

        std::vector<std::string> words = {"first.bin"};
        words.insert(words.end(), job.words.begin(), job.words.end());
        BackgroundRun first_run(sb, words);
        const std::string data_command = std::string(job.target) + (job.target[2] == '5' ? " 2A" : " 3B");
        ASSERT_TRUE(wait_for([&] { return log_shows(sb, data_command); })) << "the first run never got going";
        // The holder's process ID, as its lock file tells it.
        const std::string lock = sb.read(std::string("bus/.orv7-") + job.target[2] + ".lock");
        ASSERT_FALSE(lock.empty());
        const std::string holder = lock.substr(0, lock.find('\n'));

        words[0] = "second.bin";
        const RunResult refused = sb.run(words);
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(end_line(refused).find("[aspi_exec] Device don't connect."), std::string::npos)
            << ScreenGrid(refused.out).dump();
        EXPECT_EQ(refused.err, "orv7dl: target " + std::string(job.target) + " is in use by process " + holder +
                                   " (user " + user_name() + ", ./bus/.orv7-" + job.target[2] +
                                   ".lock); nothing was sent to it\n");

        const RunResult& done = first_run.wait();
        ASSERT_EQ(done.status, 0) << ScreenGrid(done.out).dump();
        // Exactly the first run's commands reached the bus, and its image.
        EXPECT_EQ(commands(sb).size(), job.commands);
        EXPECT_TRUE(job.device_image(sb) == first) << "the device holds something else than the first image";
    }
}

// A finished run holds nothing; runs on other targets of one bus go on side
// by side.
TEST(OneRunPerDevice, OtherTargetsOfTheBusAndLaterRunsAreFree) {
    Sandbox sb;
    sb.write_table(table("delay 0:5 10ms\n"));
    make_image(sb, "fw.bin", "--seed 33");
    const std::string image = sb.read("fw.bin").substr(64);

    BackgroundRun disk_write(sb, {"fw.bin", "/KW", "/ID=5"});
    ASSERT_TRUE(wait_for([&] { return log_shows(sb, "0:5 2A"); }));
    const RunResult download = sb.run({"fw.bin", "/D", "/ID=4", "/STEP=10"});
    EXPECT_EQ(download.status, 0) << ScreenGrid(download.out).dump() << download.err;
    EXPECT_EQ(download.err, "");
    EXPECT_TRUE(sb.read("bus/orv7-4.mem") == image);
    const RunResult& written = disk_write.wait();
    ASSERT_EQ(written.status, 0) << ScreenGrid(written.out).dump();

    // The lock files stay; the next run takes the target again.
    EXPECT_TRUE(sb.exists("bus/.orv7-5.lock"));
    // (/RC: a download file's firmware sums to zero only with its header.)
    const RunResult again = sb.run({"out.BIN", "/KR1", "/NA", "/RC", "/ID=5", "/STEP=40"});
    EXPECT_EQ(again.status, 0) << ScreenGrid(again.out).dump() << again.err;
    EXPECT_TRUE(sb.read("out.BIN").substr(64) == image);
}

}  // namespace
}  // namespace orv7::test
