// Whole inputs: a job sends its image and nothing beyond it, saves it once,
// stops reading its input at the image's end and polls Esc throughout; a
// disk write has the whole image before its first WRITE(10), and an image
// that cannot go to the medium whole is refused with the medium untouched.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "emulated_bus.h"
#include "background_run.h"
#include "transfer_fixture.h"

namespace orv7::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t firmware_length = 0x78000;
constexpr std::size_t odc_offset = 0x60000 - 0x8000;
const std::array<uint64_t, 4> areas_128 = {100, 1100, 246717, 247717};

const char* const table =
    "adapter 0 emulated bus\n"
    "target 0:4 orv7\n"
    "target 0:5 mo 128\n"
    "log 0 bus/commands.log\n";

const std::string untouched = "; nothing was written to the medium\n";

// Whether every area of the 128 MB medium holds `image`.
bool areas_hold(const Sandbox& sb, const std::string& image) {
    for (uint64_t lba : areas_128)
        if (medium_area(sb, lba, image.size()) != image) return false;
    return true;
}

// Grows a file to `size` with a hole: gigabytes of zeros that take no room.
void extend_sparse(const Sandbox& sb, const std::string& name, uint64_t size) {
    fs::resize_file(sb.dir() / name, size);
}

// Writes `bytes` into the FIFO once a reader has opened it, then closes it;
// gives up (leaving the FIFO alone) when nobody opens it in time.
std::thread feed_fifo(const Sandbox& sb, const std::string& name, std::string bytes) {
    ::signal(SIGPIPE, SIG_IGN);
    return std::thread([path = sb.dir() / name, bytes = std::move(bytes)] {
        int fd = -1;
        wait_for([&] {
            fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return fd >= 0;
        });
        if (fd < 0) return;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (w <= 0) break;
            done += std::size_t(w);
        }
        ::close(fd);
    });
}

// A disk write from a FIFO: the whole image is read before the first
// WRITE(10), so a writer that stops early leaves the medium untouched, and
// one that delivers it all gets it written.
TEST(WholeInputs, DiskWriteFromAFifoWritesOnlyAWholeImage) {
    const std::string file = download_file(balanced_firmware(firmware_length, odc_offset, 41));
    struct Case {
        const char* name;
        std::size_t delivered;
    };
    for (const Case& c : {Case{"100000 bytes", 100000}, Case{"header only", 64}, Case{"all", file.size()}}) {
        SCOPED_TRACE(c.name);
        Sandbox sb;
        sb.write_table(table);
        ASSERT_EQ(::mkfifo((sb.dir() / "fw.fifo").c_str(), 0600), 0);
        std::thread writer = feed_fifo(sb, "fw.fifo", file.substr(0, c.delivered));
        const RunResult r = sb.run({"fw.fifo", "/KW", "/ID=5"}, {}, "C", 30s);
        writer.join();
        if (c.delivered == file.size()) {
            ASSERT_EQ(r.status, 0) << ScreenGrid(r.out).dump() << r.err;
            EXPECT_TRUE(areas_hold(sb, file.substr(64)));
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(end_line(r).find("[disk_write] Source file definition is abnormal."), std::string::npos)
            << ScreenGrid(r.out).dump();
        EXPECT_EQ(r.err, "orv7dl: fw.fifo: the input ends after " + std::to_string(c.delivered - 64) + " of the " +
                             std::to_string(firmware_length) + " image bytes" + untouched);
        EXPECT_TRUE(with_opcode(commands(sb), op_write10).empty());
        EXPECT_FALSE(sb.exists("bus/mo-5.img"));
    }
}

// A file cut short while the run waits for its device ends before the
// first WRITE(10); one cut short after the image was read changes nothing
// of what is written.
TEST(WholeInputs, DiskWriteFromAFileThatShrinks) {
    const std::string file = download_file(balanced_firmware(firmware_length, odc_offset, 42));
    {
        SCOPED_TRACE("cut before it is read");
        Sandbox sb;
        // 300 ms a command: the job opens its input after four of them.
        sb.write_table(std::string(table) + "delay 0:5 300ms\n");
        sb.write("fw.bin", file);
        BackgroundRun run(sb, {"fw.bin", "/KW", "/ID=5"}, 30s);
        ASSERT_TRUE(wait_for([&] { return log_shows(sb, "0:5 00"); }));
        fs::resize_file(sb.dir() / "fw.bin", 64 + 4096 * 3 + 100);
        const RunResult& r = run.wait();
        EXPECT_EQ(r.status, 1) << ScreenGrid(r.out).dump();
        EXPECT_NE(end_line(r).find("[disk_write] Source file definition is abnormal."), std::string::npos);
        EXPECT_EQ(r.err, "orv7dl: fw.bin: the input ends after 12388 of the " + std::to_string(firmware_length) +
                             " image bytes" + untouched);
        EXPECT_TRUE(with_opcode(commands(sb), op_write10).empty());
        EXPECT_FALSE(sb.exists("bus/mo-5.img"));
    }
    {
        SCOPED_TRACE("cut while the areas are written");
        Sandbox sb;
        sb.write_table(std::string(table) + "delay 0:5 2ms\n");
        sb.write("fw.bin", file);
        BackgroundRun run(sb, {"fw.bin", "/KW", "/ID=5"}, 30s);
        ASSERT_TRUE(wait_for([&] { return log_shows(sb, "0:5 2A"); }));
        fs::resize_file(sb.dir() / "fw.bin", 1000);
        const RunResult& r = run.wait();
        EXPECT_EQ(r.status, 0) << ScreenGrid(r.out).dump() << r.err;
        EXPECT_TRUE(areas_hold(sb, file.substr(64))) << "the image as it was read, whole";
    }
}

// Gigabytes of zeros after a valid image (a sparse file beyond 4 GiB, where
// a 32-bit position would wrap): the run sends exactly what it sends for the
// image alone, saves once, and ends as quickly.
TEST(WholeInputs, HugeTailAfterTheImageIsNeverRead) {
    struct Case {
        const char* name;
        std::vector<std::string> words;
        const char* image_options;
    };
    const Case cases[] = {
        {"binary download", {"/D", "/ID=4"}, ""},
        {"S-record download", {"/D", "/IT", "/ID=4"}, "--format s2"},
        {"binary vector load", {"/V", "/IB", "/ID=4"}, ""},
        {"disk write", {"/KW", "/ID=5"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sb;
        sb.write_table(table);
        make_image(sb, "fw.img", c.image_options);
        std::vector<std::string> words = {"fw.img"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        auto start = std::chrono::steady_clock::now();
        const RunResult plain = sb.run(words);
        const auto plain_took = std::chrono::steady_clock::now() - start;
        ASSERT_EQ(plain.status, 0) << ScreenGrid(plain.out).dump();
        const std::string plain_log = read_text(sb.dir() / "bus/commands.log");
        fs::remove_all(sb.dir() / "bus");

        // 100 GiB: reading them would take minutes.
        extend_sparse(sb, "fw.img", (uint64_t(100) << 30) + 12345);
        start = std::chrono::steady_clock::now();
        const RunResult huge = sb.run(words, {}, "C", 120s);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(huge.status, 0) << ScreenGrid(huge.out).dump();
        EXPECT_FALSE(huge.timed_out);
        EXPECT_LT(took, plain_took + 10s) << "the tail is not read";
        EXPECT_TRUE(read_text(sb.dir() / "bus/commands.log") == plain_log)
            << "the same commands as for the image alone: no WRITE BUFFER beyond it, one commit";
    }
}

// With the vector area below 0x8000 (/VECT=) more of a binary file counts
// as image than the device takes before its end test holds: the device
// saves once, at the end test, and nothing is sent after it.
TEST(WholeInputs, DownloadSavesOnceWhateverTheVectorAddress) {
    Sandbox sb;
    sb.write_table(table);
    make_image(sb, "fw.bin");
    const std::string file = sb.read("fw.bin");
    sb.write("fw.bin", file + std::string(0x4000, '\x11'));
    const RunResult r = sb.run({"fw.bin", "/D", "/ID=4", "/VECT=4000", "/STEP=10"});
    EXPECT_EQ(r.status, 0) << ScreenGrid(r.out).dump();
    const auto writes = with_opcode(commands(sb), op_write_buffer);
    ASSERT_EQ(writes.size(), 1 + firmware_length / 4096 + 1) << "header, blocks, one commit";
    EXPECT_EQ(writes.back().field(2, 1), 0u);
    EXPECT_EQ(writes.back().field(6, 3), 0u);
    EXPECT_TRUE(sb.read("bus/orv7-4.mem") == file.substr(64));
}

// Esc is polled while a long stretch of input is passed over (an S-record
// file with gigabytes of zeros before its records), not only per record.
TEST(WholeInputs, EscIsPolledWhileALongStretchIsPassedOver) {
    Sandbox sb;
    sb.write_table(table);
    make_image(sb, "fw.s28", "--format s2");
    const std::string records = sb.read("fw.s28");
    const std::size_t header_line = records.find('\n') + 1;
    sb.write("stretch.s28", records.substr(0, header_line));
    extend_sparse(sb, "stretch.s28", uint64_t(64) << 30);
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = sb.run_in_pty({"stretch.s28", "/D", "/IT", "/ID=4"}, {{500ms, "\x1b"}}, "C", 60s);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 2) << ScreenGrid(r.out).dump();
    EXPECT_LT(took, 10s);
    EXPECT_TRUE(r.terminal_restored);
    EXPECT_FALSE(sb.exists("bus/orv7-4.mem"));
}

// An image longer than the 512,000 bytes from one firmware area to the next
// would overwrite the next area: refused before the first write.
TEST(WholeInputs, ImageLargerThanTheSpaceBetweenAreasIsRefused) {
    struct Case {
        const char* name;
        std::vector<std::string> switches;
        std::size_t image;   // rom_size - vector_address
        bool fits;
    };
    const Case cases[] = {
        {"/S8M: 1 MiB less the vector area", {"/S8M"}, 0x100000 - 0x8000, false},
        {"one byte more than the space", {"/VECT=2FFF"}, 512001, false},
        {"exactly the space", {"/VECT=3000"}, 512000, true},
        {"with the 640 MB medium's 2048-byte blocks", {"/S8M"}, 0x100000 - 0x8000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool medium_640 = std::string(c.name).find("640") != std::string::npos;
        Sandbox sb;
        sb.write_table(std::string("adapter 0 emulated bus\ntarget 0:5 mo ") + (medium_640 ? "640" : "128") +
                       "\nlog 0 bus/commands.log\n");
        // Sound as an upload's image: the ODC part (up to 0x60000) and the whole sum to 0.
        const std::string firmware = balanced_firmware(c.image, c.fits ? 0x60000 - 0x3000 : 0, 43);
        sb.write("fw.bin", download_file(firmware));
        std::vector<std::string> words = {"fw.bin", "/KW", "/ID=5"};
        words.insert(words.end(), c.switches.begin(), c.switches.end());
        const RunResult r = sb.run(words);
        if (c.fits) {
            ASSERT_EQ(r.status, 0) << ScreenGrid(r.out).dump() << r.err;
            EXPECT_TRUE(areas_hold(sb, firmware));
            EXPECT_EQ(with_opcode(commands(sb), op_write10).size(), 4u * 125);
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(end_line(r).find("[disk_write] Source file definition is abnormal."), std::string::npos)
            << ScreenGrid(r.out).dump();
        EXPECT_EQ(r.err, "orv7dl: the image (" + std::to_string(c.image) +
                             " bytes) is larger than the 512000 bytes between two firmware areas" + untouched);
        EXPECT_TRUE(with_opcode(commands(sb), op_write10).empty());
        EXPECT_FALSE(sb.exists("bus/mo-5.img"));
    }
}

}  // namespace
}  // namespace orv7::test
