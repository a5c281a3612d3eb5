// Commands from the kernel run on the emulated bus: the device's status
// and sense pass through, what only a host adapter could say becomes
// ABORTED COMMAND, the device model and its rules stay the bus's own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "emulator/emulated_backend.h"
#include "hosts/manager_table.h"
#include "serve/answer.h"
#include "support/files.h"

namespace orv7::serve {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sends SCSI command blocks to an emulated device through answer_command and checks the status,
// sense and data that come back. use_table has to come before run: it writes scsimgr.conf into the
// test's temporary folder, reads it back and builds the backend from it. Commands go to target 4,
// the id the tables define. The backend lives for the whole test, so a partial download, pending
// sense or a used-up fault rule carries over from one run to the next, and several tests rely on
// that. Committed downloads appear as files under bus/ in the same folder.
class ServeAnswer : public ::testing::Test {
protected:
    fs::path dir;
    std::optional<hosts::ManagerTable> table;
    std::unique_ptr<hosts::Backend> backend;

    void SetUp() override {
        char name[] = "/tmp/orv7-serve-XXXXXX";
        // mkdtemp writes the final name over the X's, so the argument must be a writable array and
        // not a literal.
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override { fs::remove_all(dir); }

    void use_table(const std::string& text) {
        test::write_table_file(dir / "scsimgr.conf", text);
        table = hosts::read_manager_table(dir / "scsimgr.conf");
        // The backend is built from parts of *table. Members are destroyed in reverse order of
        // declaration, so backend, declared after table, goes first; keep them in that order.
        backend = emulator::make_emulated_backend(*table->adapter(0), *table);
    }
    // data works both ways: it supplies the bytes of a WRITE BUFFER and receives those of a read.
    // Its size is what the initiator can supply or take, whatever length the CDB names.
    CommandAnswer run(std::vector<uint8_t> cdb, std::vector<uint8_t>& data, std::chrono::milliseconds timeout = 5s) {
        return answer_command(*backend, 4, cdb, data, timeout);
    }
    CommandAnswer run(std::vector<uint8_t> cdb) {
        std::vector<uint8_t> none;
        return run(std::move(cdb), none);
    }
};

std::vector<uint8_t> sense_key_code(const CommandAnswer& a) {
    // Fixed-format sense has the key in the low four bits of byte 2, ASC in byte 12 and ASCQ in
    // byte 13, so 14 bytes are the least that hold all three. Shorter or absent sense gives an
    // empty vector, which the table of outcomes below expects for a bare status.
    if (a.sense.size() < 14) return {};
    return {uint8_t(a.sense[2] & 0x0F), a.sense[12], a.sense[13]};
}

TEST_F(ServeAnswer, DownloadAndMemoryReadGoThroughTheDeviceModel) {
    use_table("adapter 0 emulated bus\ntarget 0:4 orv7 memory=64K\n");
    std::string body = "DOWNLOAD1995.01.01 00/0001";
    // The header takes 64 bytes and the payload 14, so the total of 78 fits in the one length byte
    // n.
    body.resize(64, ' ');
    body += "firmware bytes";
    std::vector<uint8_t> data(body.begin(), body.end());
    const uint8_t n = uint8_t(data.size());
    EXPECT_EQ(run({0x3B, 0x05, 0, 0, 0, 0, 0, 0, n, 0}, data).status, 0);
    EXPECT_EQ(run({0x3B, 0x05, 0, 0, 0, 0, 0, 0, 0, 0}).status, 0);   // commit
    std::vector<uint8_t> memory(14);
    // Reads 14 bytes from the start of memory: the payload begins there, so the header was not
    // stored with it.
    const CommandAnswer read = run({0xF1, 0, 0, 0, 0, 0, 0, 0, 14, 0}, memory);
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(std::string(memory.begin(), memory.end()), "firmware bytes");
    // The state file is the bus's own.
    EXPECT_EQ(test::read_text(dir / "bus/orv7-4.mem").substr(0, 14), "firmware bytes");
}

TEST_F(ServeAnswer, ADownloadLeftUncommittedDoesNotReachTheNextOne) {
    // A served device outlives orv7dl's runs: a run that ended before its
    // commit must leave the next run's download as on a fresh device.
    use_table("adapter 0 emulated bus\ntarget 0:4 orv7 memory=64K\n");
    // Offset goes in CDB bytes 3 to 5 and length in 6 to 8, high byte first. The 40 KiB piece is
    // 40960 = 0xA000 bytes, so its length bytes are 00 A0 00.
    auto send = [&](const std::string& bytes, uint32_t offset) {
        std::vector<uint8_t> data(bytes.begin(), bytes.end());
        const uint32_t n = uint32_t(data.size());
        return run({0x3B, 0x05, 0, uint8_t(offset >> 16), uint8_t(offset >> 8), uint8_t(offset), uint8_t(n >> 16),
                    uint8_t(n >> 8), uint8_t(n), 0},
                   data)
            .status;
    };
    std::string header = "DOWNLOAD1995.01.01 00/0001";
    header.resize(64, ' ');
    // The ten characters after DOWNLOAD decide where a commit saves: this header's bytes end up in
    // orv7-4.vec, the other's in orv7-4.mem.
    std::string vector_header = "DOWNLOAD7777777777 00/0001";
    vector_header.resize(64, ' ');
    // The early end: a header and 40 KiB, never committed.
    ASSERT_EQ(send(header, 0), 0);
    ASSERT_EQ(send(std::string(40 * 1024, 'x'), 64), 0);
    // A vector load of 16 bytes (its area holds 32 KiB): the 40 KiB are gone.
    ASSERT_EQ(send(vector_header + "vector bytes 16b", 0), 0);
    // Had the 40960 earlier bytes stayed in the buffer, they would not fit the vector area of
    // 32768. A good commit therefore shows that a header at offset 0 starts the download over.
    const CommandAnswer commit = run({0x3B, 0x05, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(commit.status, 0) << "sense " << int(sense_key_code(commit).empty() ? 0 : sense_key_code(commit)[1]);
    EXPECT_EQ(test::read_text(dir / "bus/orv7-4.vec").substr(0, 16), "vector bytes 16b");
    EXPECT_FALSE(fs::exists(dir / "bus/orv7-4.mem")) << "the download's bytes were saved";
    // Pieces after the header still gather into one download.
    ASSERT_EQ(send(header + "abc", 0), 0);
    // 67 is the 64-byte header plus the three bytes of "abc", so "def" lands directly behind them.
    ASSERT_EQ(send("def", 67), 0);
    EXPECT_EQ(run({0x3B, 0x05, 0, 0, 0, 0, 0, 0, 0, 0}).status, 0);
    EXPECT_EQ(test::read_text(dir / "bus/orv7-4.mem").substr(0, 6), "abcdef");
}

TEST_F(ServeAnswer, OutcomesAsATargetReportsThem) {
    use_table(
        "adapter 0 emulated bus\ntarget 0:4 orv7\n"
        "fault 0:4 0x3b 1 status=2 sense=700004000000000A00000000440000000000\n"
        "fault 0:4 0xf1 * adapter=0x11\n"
        "fault 0:4 0x28 * request=0x82\n"
        "fault 0:4 0x08 * status=8\n");
    struct Case {
        const char* name;
        std::vector<uint8_t> cdb;
        uint8_t status;
        std::vector<uint8_t> key_code;   // sense key, ASC, ASCQ
    };
    const Case cases[] = {
        {"a sense rule passes whole", {0x3B, 0x05, 0, 0, 0, 0, 0, 0, 0, 0}, 2, {0x04, 0x44, 0x00}},
        {"an adapter rule", {0xF1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 2, {0x0B, 0x00, 0x00}},
        {"a request rule", {0x28, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 2, {0x0B, 0x00, 0x00}},
        {"a status without sense", {0x08, 0, 0, 0, 1, 0}, 8, {}},
        {"an opcode the device does not know", {0x1D, 0, 0, 0, 0, 0}, 2, {0x05, 0x20, 0x00}},
        {"a 12-byte CDB", {0xA3, 0x0C, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0}, 2, {0x05, 0x20, 0x00}},
        {"a 16-byte CDB", {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0}, 2, {0x05, 0x20, 0x00}},
        {"INQUIRY of a vital product data page the device lacks", {0x12, 0x01, 0xB0, 0, 0xFF, 0}, 2, {0x05, 0x24, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> data(64);
        const CommandAnswer a = run(c.cdb, data);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(sense_key_code(a), c.key_code);
    }
    // The rule's sense whole, and no more than the device gave.
    const CommandAnswer again = run({0x3B, 0x05, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(again.status, 0) << "the rule was for the first WRITE BUFFER only";
}

TEST_F(ServeAnswer, SenseIsAsLongAsTheDeviceSaysAndStaysPendingInTheModel) {
    use_table("adapter 0 emulated bus\ntarget 0:4 orv7\n");
    const CommandAnswer a = run({0x1D, 0, 0, 0, 0, 0});
    EXPECT_EQ(a.sense.size(), 18u);
    // Into a larger buffer: the sense's own bytes are what moved.
    std::vector<uint8_t> sense(252);
    const CommandAnswer asked = run({0x03, 0, 0, 0, 252, 0}, sense);
    EXPECT_EQ(asked.status, 0);
    EXPECT_EQ(asked.moved, 18u);
    EXPECT_EQ(std::vector<uint8_t>(sense.begin(), sense.begin() + 18), a.sense);
}

TEST_F(ServeAnswer, ShortDataInEndsGoodWithWhatFits) {
    use_table("adapter 0 emulated bus\ntarget 0:4 orv7\n");
    std::vector<uint8_t> data(12);
    const CommandAnswer a = run({0x12, 0, 0, 0, 36, 0}, data);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.moved, 12u);
    EXPECT_EQ(std::string(data.begin() + 8, data.end()), "ORV7");
    // Data out that the initiator cannot supply whole is not taken.
    std::vector<uint8_t> piece(4);
    EXPECT_EQ(sense_key_code(run({0x3B, 0x05, 0, 0, 0, 0, 0, 0, 8, 0}, piece)), (std::vector<uint8_t>{0x0B, 0, 0}));
}

// The kernel hears only the sense: why the device failed (a state file it
// will not use) goes to orv7emu's standard error, in orv7dl's line.
TEST_F(ServeAnswer, AStateFileFailureIsSaidInOrv7dlsLine) {
    use_table("adapter 0 emulated bus\ntarget 0:4 orv7 memory=64K\n");
    fs::create_directories(dir / "bus");
    ASSERT_EQ(::mkfifo((dir / "bus/orv7-4.mem").c_str(), 0644), 0);
    std::vector<uint8_t> data(16);
    testing::internal::CaptureStderr();
    const CommandAnswer a = run({0xF1, 0, 0, 0, 0, 0, 0, 0, 16, 0}, data);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(a.status, hosts::target_check_condition);
    EXPECT_EQ(sense_key_code(a), (std::vector<uint8_t>{0x04, 0x44, 0x00}));
    EXPECT_NE(err.find("target 4 of adapter 0: Hardware Error: Internal target failure; emulated device: " +
                       (dir / "bus/orv7-4.mem").string() + " is not a regular file\n"),
              std::string::npos)
        << err;
    // A command that fails for no file's sake says nothing.
    testing::internal::CaptureStderr();
    run({0x12, 0x01, 0x42, 0, 255, 0}, data);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(ServeAnswer, ADelayPastTheTimeoutIsAnAbortedCommand) {
    use_table("adapter 0 emulated bus\ntarget 0:4 orv7\ndelay 0:4 30ms\n");
    std::vector<uint8_t> none;
    // The 30 ms delay exceeds the 10 ms allowed. The same command with 5 s succeeds next, so the
    // delay itself is no error and the backend still works after a timeout.
    EXPECT_EQ(sense_key_code(run({0x00, 0, 0, 0, 0, 0}, none, 10ms)), (std::vector<uint8_t>{0x0B, 0, 0}));
    EXPECT_EQ(run({0x00, 0, 0, 0, 0, 0}, none, 5s).status, 0);
}

}  // namespace
}  // namespace orv7::serve
