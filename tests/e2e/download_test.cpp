// Downloads into an emulated ORV7 device, judged by the device's command log
// and its memory afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulated_bus.h"
#include "support/bus_log.h"
#include "support/files.h"
#include "support/run.h"
#include "support/screen_grid.h"
#include "sense_checks.h"

namespace orv7::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The image runs from 0x8000 to 0x80000, so 0x78000 bytes (491520), or 1920 blocks of 256. The
// WRITE BUFFER counts below rest on that figure. With the 64-byte header in front, the whole file
// is 491584 bytes, which is 64 more than a multiple of 256.
constexpr uint32_t firmware_size = 0x78000;   // default image above the vector area
// A WRITE BUFFER with buffer ID, offset and length all 0. Data goes to buffer ID 20 instead: 3B 05
// 20 000040 000100 00 carries 256 bytes at offset 0x40. The tests compare the whole CDB, so no
// data block can pass for the commit.
const std::string commit_cdb = "3B050000000000000000";

// Text for a failed check: ScreenGrid turns the raw screen output into the screen as it stood at
// the end, which reads better than the output itself.
std::string describe(const RunResult& r) {
    return "status " + std::to_string(r.status) + (r.timed_out ? " (timed out)" : "") + "\n" +
           ScreenGrid(r.out).dump() + "stderr: " + r.err;
}

// The end line from column 20 of row 20 reads `line`.
void expect_end(const RunResult& r, const std::string& line) {
    // Compares as many columns as `line` has bytes, so text after it on the row goes unchecked.
    // The mark in the brackets is one two-byte Shift-JIS character, 81 9B for a good end and 81 7E
    // for a failed one, and counts as two.
    EXPECT_EQ(ScreenGrid(r.out).text_at(20, 20, line.size()), line) << describe(r);
}

// Finds the commit anywhere in the log. Tests that care about its place look at the last WRITE
// BUFFER as well.
bool committed(const std::vector<LoggedCommand>& log) {
    for (const LoggedCommand& c : log)
        if (c.cdb == commit_cdb) return true;
    return false;
}

// Skips the 64-byte header, because the device's memory is compared with the image alone.
std::string firmware(const Sandbox& box, const std::string& file, uint32_t size = firmware_size) {
    return file_bytes(box, file, 64, size);
}

std::string device_memory(const Sandbox& box, uint32_t size = firmware_size) { return orv7_memory(box, size); }

// The WRITE BUFFERs that carried data, in order; checks that together they
// cover [first, end) once each, in order.
void expect_contiguous_blocks(const std::vector<LoggedCommand>& log, uint32_t first, uint32_t end) {
    // The offset the next block must start at. A gap, an overlap or a block sent twice breaks the
    // match, so a run with retried blocks would fail here.
    uint32_t next = first;
    for (const std::string& cdb : cdbs_of(log, 0x3B)) {
        const WriteBufferCdb wb = parse_write_buffer(cdb);
        // With `first` at 64 this passes over a binary download's header, sent at offset 0. With
        // `first` at 0 no block is passed over for its offset, which suits S-records, whose header
        // shares the first block.
        if (wb.length == 0 || wb.offset < first) continue;   // commit, header
        EXPECT_EQ(wb.offset, next) << cdb;
        // Taken from the block itself and not added up, so one gap is reported once and not again
        // for each block after it.
        next = wb.offset + wb.length;
    }
    // Catches a missing tail, which the loop can't see: a log without data leaves `next` at
    // `first`.
    EXPECT_EQ(next, end);
}

TEST(Download, BinaryFileGoesHeaderFirstThenBlocksThenCommit) {
    Sandbox box;
    box.write_table(orv7_table());
    make_image(box, "fw.bin");
    const RunResult r = box.run({"fw.bin", "/D", "/ID=4"});
    ASSERT_EQ(r.status, 0) << describe(r);
    expect_end(r, "(\x81\x9B) Normal end.");

    const auto log = read_command_log(box);
    const auto wb = cdbs_of(log, 0x3B);
    // Header, 1920 blocks of 256 bytes and the commit: 1922 commands.
    ASSERT_EQ(wb.size(), 1u + firmware_size / 256 + 1u);
    // The header goes alone, 0x40 bytes at offset 0, so the image blocks start at 0x40, 0x140 and
    // so on.
    EXPECT_EQ(wb.front(), "3B052000000000004000");
    EXPECT_EQ(wb[1], "3B052000004000010000");
    EXPECT_EQ(wb[2], "3B052000014000010000");
    EXPECT_EQ(wb.back(), commit_cdb);
    // The device was readied first: two unit tests and a sense request.
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[0].cdb, "000000000000");
    EXPECT_EQ(log[1].cdb, "000000000000");
    EXPECT_EQ(log[2].cdb, "03000000FF00");
    EXPECT_EQ(device_memory(box), firmware(box, "fw.bin"));
}

TEST(Download, SrecordFileSendsHeaderAndTwelveRecordsFirst) {
    Sandbox box;
    box.write_table(orv7_table());
    make_image(box, "fw.bin");
    make_image(box, "fw.s28", "--format s2");
    const RunResult r = box.run({"fw.s28", "/D", "/IT", "/ID=4"});
    ASSERT_EQ(r.status, 0) << describe(r);
    const auto log = read_command_log(box);
    const auto wb = cdbs_of(log, 0x3B);
    ASSERT_GE(wb.size(), 2u);
    EXPECT_EQ(wb[0], "3B052000000000010000");   // header + 12 records at offset 0
    EXPECT_EQ(wb[1], "3B052000010000010000");
    EXPECT_EQ(wb.back(), commit_cdb);
    // The stream is 0x78040 bytes, so after 1920 blocks of 256 there are 64 bytes left, and those
    // must arrive too.
    expect_contiguous_blocks(log, 0, 64 + firmware_size);
    // Both formats of one image leave the same memory.
    EXPECT_EQ(device_memory(box), firmware(box, "fw.bin"));
}

TEST(Download, EveryStepSizeAndTransferVariantReachesTheSameMemory) {
    Sandbox box;
    box.write_table(orv7_table());
    make_image(box, "fw.bin");
    make_image(box, "fw.s3", "--format s3");
    const std::string expected = firmware(box, "fw.bin");
    for (const char* step : {"01", "02", "04", "08", "10", "20", "40"}) {
        for (const char* variant : {"", "/X1", "/X2", "/X4", "/X8", "/XM"}) {
            SCOPED_TRACE(std::string("/STEP=") + step + " " + variant);
            // Log and memory file both live in this folder. A memory file left by the run before
            // could make a run that wrote nothing look good.
            std::filesystem::remove_all(box.dir() / "bus");
            const RunResult r = box.run({"fw.bin", "/D", "/ID=4", std::string("/STEP=") + step, variant});
            ASSERT_EQ(r.status, 0) << describe(r);
            const auto log = read_command_log(box);
            // Checks coverage and not a block count, since the count changes with the step size.
            expect_contiguous_blocks(log, 64, 64 + firmware_size);
            EXPECT_EQ(cdbs_of(log, 0x3B).back(), commit_cdb);
            EXPECT_EQ(device_memory(box), expected);
        }
        SCOPED_TRACE(std::string("S-records, /STEP=") + step);
        std::filesystem::remove_all(box.dir() / "bus");
        const RunResult r = box.run({"fw.s3", "/D", "/IT", "/ID=4", std::string("/STEP=") + step});
        ASSERT_EQ(r.status, 0) << describe(r);
        // Memory alone is compared here. The header shares its block with the first records, so a
        // coverage check from 64 would skip that block and then miss the image bytes in it.
        EXPECT_EQ(device_memory(box), expected);
    }
}

TEST(Download, WrongSumSendsEverythingButNoCommit) {
    Sandbox box;
    box.write_table(orv7_table());
    make_image(box, "fw.bin", "--bad-sum");
    const RunResult r = box.run({"fw.bin", "/D", "/ID=4"});
    EXPECT_EQ(r.status, 1);
    expect_end(r, "(\x81\x7E) [store_data] Check sum of transfer data is abnormal.");
    const auto log = read_command_log(box);
    // Header and 1920 blocks but no commit: the sum is judged when the last block has already gone
    // out, so withholding the commit is what keeps a bad image from taking effect.
    EXPECT_EQ(cdbs_of(log, 0x3B).size(), 1u + firmware_size / 256);
    EXPECT_FALSE(committed(log));
    EXPECT_FALSE(box.exists("bus/orv7-4.mem"));
}

TEST(Download, ShortFileEndsWithoutCommitAndSaysSo) {
    Sandbox box;
    box.write_table(orv7_table());
    make_image(box, "fw.bin");
    const std::string whole = box.read("fw.bin");
    // Half of 491584 is 245792 bytes; less the header that is 959 blocks of 256 and 224 bytes
    // over, so the input ends inside a block. The other file ends before its first image byte.
    box.write("short.bin", whole.substr(0, whole.size() / 2));
    box.write("header-only.bin", whole.substr(0, 64));
    for (const char* name : {"short.bin", "header-only.bin"}) {
        SCOPED_TRACE(name);
        std::filesystem::remove_all(box.dir() / "bus");
        const RunResult r = box.run({name, "/D", "/ID=4"});
        EXPECT_EQ(r.status, 1) << describe(r);
        expect_end(r, "(\x81\x7E) [down_load] Source file definition is abnormal.");
        EXPECT_FALSE(committed(read_command_log(box)));
        EXPECT_FALSE(box.exists("bus/orv7-4.mem"));
    }
}

TEST(Download, NoDeviceSwitchRunsThroughWithoutADevice) {
    Sandbox box;
    // No target line, so nothing answers at ID 4. The log line is still needed to see what was
    // sent.
    box.write_table("adapter 0 emulated bus\nlog 0 bus/commands.log\n");
    make_image(box, "fw.bin");
    const RunResult r = box.run({"fw.bin", "/DX", "/ID=4"});
    EXPECT_EQ(r.status, 0) << describe(r);
    const auto log = read_command_log(box);
    // An empty log would let the loop below pass without checking a single command.
    ASSERT_FALSE(log.empty());
    for (const LoggedCommand& c : log) EXPECT_EQ(c.outcome, "request=82") << c.cdb;

    // Without /DX the same run stops at the header.
    const RunResult without = box.run({"fw.bin", "/D", "/ID=4"});
    EXPECT_EQ(without.status, 1);
    expect_end(without, "(\x81\x7E) [down_load] SCSI command error.");
}

TEST(Download, FourFailedWriteBuffersAreRetriedFiveAreNot) {
    // One rule for each WRITE BUFFER from `first` to `last`, counted from 1. The header is number
    // 1, and a retry counts as a command of its own, so consecutive numbers hit the same block
    // again.
    auto faults = [&](int first, int last) {
        std::string rules;
        for (int n = first; n <= last; ++n)
            rules += "fault 0:4 0x3b " + std::to_string(n) + " status=8\n";
        return rules;
    };
    {
        Sandbox box;
        box.write_table(orv7_table(faults(2, 5)));   // the first block's WRITE BUFFER, four times
        make_image(box, "fw.bin");
        const RunResult r = box.run({"fw.bin", "/D", "/ID=4"});
        EXPECT_EQ(r.status, 0) << describe(r);
        const auto wb = cdbs_of(read_command_log(box), 0x3B);
        ASSERT_GE(wb.size(), 6u);
        // Commands 2 to 5 fail and number 6 succeeds: five attempts with the same CDB.
        for (int i = 1; i <= 5; ++i) EXPECT_EQ(wb[std::size_t(i)], "3B052000004000010000");
        EXPECT_EQ(device_memory(box), firmware(box, "fw.bin"));
    }
    {
        Sandbox box;
        // Rules 2 to 6 fail all five attempts. The log then holds the header and those five, and
        // the block's failure is reported by [trans_write], not [down_load].
        box.write_table(orv7_table(faults(2, 6)));
        make_image(box, "fw.bin");
        const RunResult r = box.run({"fw.bin", "/D", "/ID=4"});
        EXPECT_EQ(r.status, 1);
        expect_end(r, "(\x81\x7E) [trans_write] SCSI command error.");
        const auto log = read_command_log(box);
        EXPECT_EQ(cdbs_of(log, 0x3B).size(), 6u);
        EXPECT_FALSE(committed(log));
    }
}

// A block that needed more than one attempt passed, but its device is
// marginal: plain output has a line per attempt tried again, and the run
// record counts them (those of a block that finally failed included).
TEST(Download, RetriesAreSaidAndCounted) {
    // `count` is the number of attempts tried again, not of failures: five failures in a row give
    // 4, as nothing follows the fifth.
    struct Case {
        const char* name;
        std::string faults;   // the first block is the 2nd WRITE BUFFER
        int status;
        unsigned count;
        std::vector<std::string> lines;
    };
    const std::string block = "WRITE BUFFER at 0x000040: attempt ";
    const Case cases[] = {
        {"none", "", 0, 0, {}},
        {"two, then good",
         fault_line("fault 0:4 0x3b 2", write_failed) + "fault 0:4 0x3b 3 status=8\n", 0, 2,
         {block + "1 of 5 failed, trying again: target 4 of adapter 0: Medium Error: Write error",
          block + "2 of 5 failed, trying again: target 4 of adapter 0: "}},
        {"five: the block fails", fault_line("fault 0:4 0x3b 2", write_failed) +
             "fault 0:4 0x3b 3 status=8\nfault 0:4 0x3b 4 status=8\nfault 0:4 0x3b 5 status=8\nfault 0:4 0x3b 6 "
             "status=8\n",
         1, 4, {block + "1 of 5", block + "2 of 5", block + "3 of 5", block + "4 of 5"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        box.write_table(orv7_table(c.faults));
        make_image(box, "fw.bin");
        const RunResult plain = box.run_as_is({"fw.bin", "/D", "/ID=4", "--output=plain"});
        EXPECT_EQ(plain.status, c.status) << describe(plain);
        std::vector<std::string> said;
        for (const std::string& line : lines_of(plain.out))
            if (line.starts_with("WRITE BUFFER at ")) said.push_back(line);
        // Must stop the test on a mismatch, since the loop below indexes both lists by one length.
        ASSERT_EQ(said.size(), c.lines.size()) << plain.out;
        for (std::size_t i = 0; i < said.size(); ++i) EXPECT_TRUE(said[i].starts_with(c.lines[i])) << said[i];

        fs::remove_all(box.dir() / "bus");
        const RunResult json = box.run_as_is({"fw.bin", "/D", "/ID=4", "--output=json"});
        // Exceptions are off, so output that is not JSON gives a discarded value, and the check
        // below fails with the screen and stderr shown.
        const nlohmann::json record = nlohmann::json::parse(json.out, nullptr, false);
        ASSERT_TRUE(record.is_object()) << describe(json);
        EXPECT_EQ(record["retries"]["count"], c.count);
        if (c.count == 0) {
            EXPECT_TRUE(record["retries"]["first_sense"].is_null());
        } else {
            // The sense belongs to the first failed attempt; the later ones, which fail with a
            // bare status, must not replace it.
            EXPECT_EQ(record["retries"]["first_sense"]["key"], write_failed.key);
            EXPECT_EQ(record["retries"]["first_sense"]["asc"], write_failed.asc);
        }
    }
}

TEST(Download, FailedCommandShowsTheSenseTheDeviceHolds) {
    Sandbox box;
    box.write_table(orv7_table(fault_line("fault 0:4 0x3b 1", invalid_field)));
    make_image(box, "fw.bin");
    const RunResult r = box.run({"fw.bin", "/D", "/ID=4"});
    EXPECT_EQ(r.status, 1);
    const ScreenGrid grid(r.out);
    expect_end(r, "(\x81\x7E) [down_load] SCSI command error.");
    expect_check(grid, invalid_field);
    EXPECT_EQ(grid.text_at(10, 20, 9), "DUMP data");
}

TEST(Download, LbaPathWritesAndReadsBackScratchBlocks) {
    Sandbox box;
    box.write_table(orv7_table());
    make_image(box, "fw.s28", "--format s2");
    const RunResult r = box.run({"fw.s28", "/D", "/IT", "/TW", "/ID=4"});
    EXPECT_EQ(r.status, 0) << describe(r);
    const auto log = read_command_log(box);
    const auto writes = cdbs_of(log, 0x2A);
    const auto reads = cdbs_of(log, 0x08);
    // The first block takes the header and 192 image bytes. The remaining 491328 make 1919 whole
    // blocks and one of 64 bytes: 1921 writes, each with its read.
    ASSERT_EQ(writes.size(), 1u + (firmware_size - 192) / 256 + 1u);
    EXPECT_EQ(writes.size(), reads.size());
    EXPECT_EQ(writes[0], "2A000000100100000100");   // 0x1000 + 256 / 256
    // READ(6) with the same LBA, 0x1001, and one block, so it fetches what the WRITE(10) before it
    // stored.
    EXPECT_EQ(reads[0], "080010010100");
    EXPECT_EQ(writes[1], "2A000000100200000100");
    EXPECT_EQ(cdbs_of(log, 0x3B), std::vector<std::string>{commit_cdb});
}

TEST(Download, InputThatIsNoDownloadFile) {
    Sandbox box;
    box.write_table(orv7_table());
    box.write("records.s28", "S214008000000102030405060708090A0B0C0D0E0FF3\r\n");
    make_image(box, "fw.bin");
    // The header gets this file past the [read_rev] check that stops records.s28. Its record is
    // for address 0x090000, above the image's end at 0x80000.
    box.write("beyond.s28", box.read("fw.bin").substr(0, 64) + "\r\nS214090000000102030405060708090A0B0C0D0E0FEA\r\n");
    struct Case {
        std::vector<std::string> words;
        std::string line;
    };
    const Case cases[] = {
        {{"records.s28", "/D", "/IT", "/ID=4"}, "(\x81\x7E) [read_rev] This file is not Download file."},
        {{"beyond.s28", "/D", "/IT", "/ID=4"}, "(\x81\x7E) [chk_motolora] Address data is abnormal."},
        {{"missing.bin", "/D", "/ID=4"}, "(\x81\x7E) missing.bin  don't open."},
        {{"/D", "/ID=4"}, "(\x81\x7E) /D  don't open."},
        {{"fw.bin", "/D", "/S256M", "/ID=4"}, "(\x81\x7E) [down_load] Address data is abnormal."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[0]);
        const RunResult r = box.run(c.words);
        EXPECT_EQ(r.status, 1) << describe(r);
        expect_end(r, c.line);
    }
    // The refused large image never reached the device.
    std::filesystem::remove_all(box.dir() / "bus");
    // The loop has already checked how this run ends; it is repeated on an emptied folder so that
    // the log can show that not even a unit test was sent.
    box.run({"fw.bin", "/D", "/S256M", "/ID=4"});
    EXPECT_TRUE(read_command_log(box).empty());
}

// A slow device (5 ms a command) and a small image, so keys land mid-transfer.
class DownloadKeys : public ::testing::Test {
protected:
    // The key times in the tests below depend on this delay and image size. A faster device or a
    // smaller image could end the run before a key arrives.
    void SetUp() override {
        box.write_table(orv7_table("delay 0:4 5ms\n"));
        make_image(box, "fw.bin", "--rom 0x10000");
    }
    RunResult run(const std::vector<Sandbox::Key>& keys, std::vector<std::string> extra = {}) {
        std::vector<std::string> words = {"fw.bin", "/D", "/ID=4", "/S512K"};
        words.insert(words.end(), extra.begin(), extra.end());
        return box.run_in_pty(words, keys);
    }
    Sandbox box;
};

TEST_F(DownloadKeys, EscStopsBeforeTheCommitWithStatus2) {
    const RunResult r = run({{200ms, "\x1b"}});
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_TRUE(r.terminal_restored);
    EXPECT_EQ(r.out.find("(\x81\x9B)"), std::string::npos) << "no end line";
    EXPECT_EQ(r.out.find("(\x81\x7E)"), std::string::npos) << "no end line";
    EXPECT_FALSE(committed(read_command_log(box)));
    EXPECT_FALSE(box.exists("bus/orv7-4.mem"));
}

TEST_F(DownloadKeys, ArrowKeyChangesNothing) {
    // Arrow up and F1 send sequences that begin with the Esc byte. Taken for a lone Esc, either
    // would stop the run with status 2.
    const RunResult r = run({{150ms, "\x1b[A"}, {250ms, "\x1bOP"}});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(ScreenGrid(r.out).text_at(1, 8, 10), "  (fast)  ");
    EXPECT_EQ(r.out.find(" (normal) "), std::string::npos);
    EXPECT_TRUE(committed(read_command_log(box)));
}

TEST_F(DownloadKeys, NormalAndFastModeRedrawTheMark) {
    const RunResult r = run({{150ms, "n"}, {350ms, "F"}});
    EXPECT_EQ(r.status, 0) << describe(r);
    const auto normal = r.out.find(" (normal) ");
    ASSERT_NE(normal, std::string::npos);
    // Searches from the normal mark onward, as a fast mark drawn earlier would prove nothing about
    // the F key.
    EXPECT_NE(r.out.find("  (fast)  ", normal), std::string::npos);
    // In normal mode each transfer shows its offset and length.
    EXPECT_NE(r.out.find("buf = 000"), std::string::npos);
    EXPECT_EQ(ScreenGrid(r.out).text_at(1, 8, 10), "  (fast)  ");
}

TEST_F(DownloadKeys, DTurnsTracesOn) {
    const RunResult r = run({{150ms, "d"}});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_NE(r.out.find(" (normal) "), std::string::npos);
    const ScreenGrid grid(r.out);
    // `text_at` takes the column first, then the row: the two labels stand in column 2, on rows 10
    // and 13.
    EXPECT_EQ(grid.text_at(2, 10, 4), "sum=");
    EXPECT_EQ(grid.text_at(2, 13, 4), "cnt=");
}

}  // namespace
}  // namespace orv7::test
