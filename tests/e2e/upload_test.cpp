/*
 * Runs the program's upload job against an emulated bus and checks what it leaves behind: output
 * files, logged commands, screen and exit status. Each test sets up its own Sandbox, where the
 * device table, and any device memory or earlier output files, must be written before the run that
 * uses them. The image starts at address 0x8000, which is device offset 0, so the checks keep
 * subtracting 0x8000. Binary outputs carry a 64-byte header before the image. Failure tests also
 * check that earlier outputs survive and that no hidden files remain.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>

#include "emulated_bus.h"
#include "transfer_fixture.h"
#include "sense_checks.h"

namespace orv7::test {
namespace {

namespace fs = std::filesystem;

// Runs a command in the sandbox's folder; its exit status.
int shell(const Sandbox& sb, const std::string& command) {
    // On POSIX, std::system returns a wait status rather than the bare exit code: 0 still means
    // success, but an exit code of 1 usually reads as 256, so compare the result only with 0. The
    // folder goes inside single quotes and so must not contain one.
    return std::system(("cd '" + sb.dir().string() + "' && " + command + " >/dev/null 2>&1").c_str());
}

// Device memory: raw bytes from image address vector_address on.
void put_device_memory(const Sandbox& sb, const std::string& bytes) { sb.write("bus/orv7-4.mem", bytes); }

TEST(Upload, RoundTripFromADownloadIntoSRecordsAndBinary) {
    Sandbox sb;
    sb.write_table(orv7_table());
    ASSERT_EQ(shell(sb, std::string(ORV7_MKIMAGE_PATH) + " fw.bin --odc 0x60000 --seed 3"), 0);
    const RunResult down = sb.run({"fw.bin", "/D", "/ID=4"});
    ASSERT_EQ(down.status, 0) << ScreenGrid(down.out).dump();
    // Starts the log afresh, so that reads[0] below is the upload's first memory read and the
    // counts hold nothing from the download.
    fs::remove(sb.dir() / "bus/commands.log");

    const RunResult up = sb.run({"up.S28", "up.BIN", "/U", "/NAB", "/FB", "/H", "/ID=4"});
    ASSERT_EQ(up.status, 0) << ScreenGrid(up.out).dump();
    EXPECT_NE(end_line(up).find("Normal end."), std::string::npos);

    const std::string original = sb.read("fw.bin");
    const std::string bin = sb.read("up.BIN");
    // The image covers addresses 0x8000 to 0x7FFFF, which is 0x78000 bytes after the header.
    ASSERT_EQ(bin.size(), 64u + 0x78000);
    const std::string image = bin.substr(64);

    // (a) An independent reader, checksums checked, sees the binary's bytes.
    ASSERT_EQ(shell(sb, "srec_cat up.S28 -offset -0x8000 -o check.bin -binary"), 0);
    // The records' addresses start at 0x8000. Without the offset of -0x8000, check.bin would begin
    // with that many fill bytes and could not match the image.
    EXPECT_EQ(sb.read("check.bin"), image);
    const std::string srec = sb.read("up.S28");
    EXPECT_TRUE(srec.ends_with("\r\nS804000000FB\r\n"));
    EXPECT_EQ(srec.find('\n'), srec.find("\r\n") + 1) << "CR LF line ends";

    // (b) The stamp at 0x5FFF0-0x5FFFD, the fix words; the rest as downloaded.
    const std::size_t stamp = 0x5FFF0 - 0x8000;
    const std::string date = bin.substr(8, 10);
    ASSERT_TRUE(std::regex_match(date, std::regex(R"(\d{4}\.\d\d\.\d\d)"))) << date;
    // Reading two decimal digits as hexadecimal puts one digit in each half of the byte: "95"
    // becomes 0x95, not 95.
    auto bcd = [](const std::string& two) { return char(std::stoi(two, nullptr, 16)); };
    // The date comes from the output's own header, not from the clock, so the test does not depend
    // on the day it runs. For example, 1995.01.02 gives the bytes 19 95 01 02 in hexadecimal.
    const std::string stamp_date = {bcd(date.substr(0, 2)), bcd(date.substr(2, 2)), bcd(date.substr(5, 2)),
                                    bcd(date.substr(8, 2))};
    EXPECT_EQ(image.substr(stamp, 4), stamp_date);
    // The explicit length of 7 keeps the zero bytes, at which a plain literal would end. Stamp
    // bytes 4 to 6 are not checked here.
    EXPECT_EQ(image.substr(stamp + 7, 7), std::string("\x20\x00\x00UP A", 7));
    // 0x58000 is the ODC boundary 0x60000 less 0x8000. The stamp lies just below it, so its new
    // bytes change this sum, and a fix word has to bring it back to 0.
    EXPECT_EQ(words(image, 0, 0x58000) & 0xFFFF, 0u) << "ODC part";
    EXPECT_EQ(words(image) & 0xFFFF, 0u) << "whole image";
    for (std::size_t i = 0; i < image.size(); ++i) {
        // Skips the 16 bytes that end at the ODC boundary, holding the stamp and the first fix
        // word, and the last two bytes of the image, where the second one lies.
        if ((i >= stamp && i < stamp + 16) || i >= image.size() - 2) continue;
        // Both files have a 64-byte header, hence the shift into the original. ASSERT stops at the
        // first difference instead of reporting up to 0x78000 of them.
        ASSERT_EQ(image[i], original[64 + i]) << "image offset " << std::hex << i;
    }

    // (c) The header of an upload.
    std::string header = "DOWNLOAD" + date + " 00/UPAB";
    header += std::string("\x00\x40\x07\x80\x00", 5);
    header += " M7406           " + std::string(16, ' ');
    EXPECT_EQ(bin.substr(0, 64), header);

    // (e) The ODC probe first, then the blocks from device offset 0.
    const auto reads = with_opcode(commands(sb), op_read_memory);
    // One probe and 1920 blocks of 256 bytes.
    ASSERT_EQ(reads.size(), 1u + 0x78000 / 256);
    // The probe reads the 16 bytes at address 0x5FFF0, the stamp's place: 0x5FFF0 - 0x8000 =
    // 0x57FF0.
    EXPECT_EQ(reads[0].field(3, 3), 0x57FF0u);
    EXPECT_EQ(reads[0].field(6, 3), 16u);
    EXPECT_EQ(reads[1].field(3, 3), 0u);
    EXPECT_EQ(reads.back().field(3, 3), 0x77F00u);
    EXPECT_TRUE(hidden_files(sb).empty());
}

TEST(Upload, EachRecordTypeEndsWithItsClosingRecord) {
    struct Case {
        std::vector<std::string> switches;
        const char* closing;
        std::size_t bytes;
    };
    // The closing record's address is two bytes for S9, three for S8 and four for S7. The count
    // adds the checksum byte, and with a zero address the checksum is the count's complement: 03
    // gives FC, 04 gives FB, 05 gives FA. The S1 case is held to 0x8000 bytes because its last
    // row, at 0xFFF0, must still fit in 16 bits.
    const Case cases[] = {
        {{"/F1", "/S512K", "/ODC=0C"}, "S9030000FC\r\n", 0x8000},
        {{"/F2"}, "S804000000FB\r\n", 0x78000},
        {{"/F3"}, "S70500000000FA\r\n", 0x78000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.closing);
        Sandbox sb;
        sb.write_table(orv7_table());
        put_device_memory(sb, balanced_firmware(c.bytes, 0, 5));
        std::vector<std::string> args = {"up.S28", "/U", "/NA", "/ID=4"};
        args.insert(args.end(), c.switches.begin(), c.switches.end());
        const RunResult r = sb.run(args);
        ASSERT_EQ(r.status, 0) << ScreenGrid(r.out).dump();
        const std::string srec = sb.read("up.S28");
        EXPECT_TRUE(srec.ends_with(c.closing));
        // S is not a hexadecimal digit, so this pair can only match at the start of a record. Its
        // first place being the closing record proves that no such record comes earlier.
        EXPECT_EQ(srec.find(std::string(c.closing).substr(0, 2)), srec.size() - std::strlen(c.closing));
        ASSERT_EQ(shell(sb, "srec_cat up.S28 -offset -0x8000 -o check.bin -binary"), 0);
        EXPECT_EQ(sb.read("check.bin").size(), c.bytes);
    }
}

TEST(Upload, S1StopsAtTheFirstRowAbove16Bits) {
    // With or without an S-record file (/RS: binary only, whose rows are
    // never formatted), the rows' addresses are checked alike.
    struct Case {
        const char* name;
        std::vector<std::string> words;
    };
    const Case cases[] = {{"S-records", {"up.S28"}}, {"binary only", {"up.BIN", "/RS", "/FB"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sb;
        sb.write_table(orv7_table());
        sb.write("up.S28", "earlier\r\n");
        sb.write("up.BIN", "older\n");
        std::vector<std::string> args = c.words;
        args.insert(args.end(), {"/U", "/NA", "/F1", "/ID=4"});
        const RunResult r = sb.run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(end_line(r).find("[save_s28] Address data is abnormal."), std::string::npos) << end_line(r);
        // The run read up to the block at 0x10000 and stopped there.
        const auto reads = with_opcode(commands(sb), op_read_memory);
        ASSERT_FALSE(reads.empty());
        // Device offset 0x8000 is the first block whose address needs more than 16 bits.
        EXPECT_EQ(reads.back().field(3, 3), 0x10000u - 0x8000);
        EXPECT_EQ(sb.read("up.S28"), "earlier\r\n");
        EXPECT_EQ(sb.read("up.BIN"), "older\n");
        EXPECT_TRUE(hidden_files(sb).empty());
    }
}

TEST(Upload, ReadByLbaStartsAtC080WithoutProbe) {
    Sandbox sb;
    sb.write_table(orv7_table());
    const RunResult r = sb.run({"up.BIN", "/U", "/NA", "/RS", "/FB", "/TR", "/S512K", "/ID=4"});
    ASSERT_EQ(r.status, 0) << ScreenGrid(r.out).dump();
    const auto all = commands(sb);
    EXPECT_TRUE(with_opcode(all, op_read_memory).empty());
    const auto reads = with_opcode(all, op_read10);
    ASSERT_EQ(reads.size(), 0x8000u / 256);
    for (std::size_t i = 0; i < reads.size(); ++i) {
        // Bytes 2 to 5 of a READ(10) command hold the block address and bytes 7 and 8 the block
        // count. The 128 reads therefore run from 0xC080 to 0xC0FF, one block each.
        EXPECT_EQ(reads[i].field(2, 4), 0xC080 + i);
        EXPECT_EQ(reads[i].field(7, 2), 1u);
    }
    EXPECT_EQ(sb.read("up.BIN").size(), 64u + 0x8000);
}

TEST(Upload, FailureMidwayLeavesThePreviousOutputsAsTheyWere) {
    Sandbox sb;
    sb.write_table(orv7_table() + fault_line("fault 0:4 0xf1 100", invalid_field));
    sb.write("up.S28", "old S-records\r\n");
    sb.write("up.BIN", "old binary");
    fs::permissions(sb.dir() / "up.BIN", fs::perms(0640));
    const RunResult r = sb.run({"up.S28", "up.BIN", "/U", "/NA", "/FB", "/ID=4"});
    EXPECT_EQ(r.status, 1);
    const ScreenGrid grid(r.out);
    EXPECT_NE(grid.row_text(20).find("[up_load] SCSI command error."), std::string::npos) << grid.dump();
    // The sense data the device gave.
    expect_check(grid, invalid_field);
    const auto reads = with_opcode(commands(sb), op_read_memory);
    // The probe counts as the first 0xF1 command, so the hundredth, which fails, is the 99th
    // block, at device offset 98 * 256 = 0x6200.
    ASSERT_EQ(reads.size(), 100u) << "the probe and 99 blocks";
    EXPECT_EQ(reads.back().outcome, logged_check(invalid_field));
    EXPECT_EQ(sb.read("up.S28"), "old S-records\r\n");
    EXPECT_EQ(sb.read("up.BIN"), "old binary");
    EXPECT_EQ(mode_of(sb.dir() / "up.BIN"), 0640u);
    EXPECT_TRUE(hidden_files(sb).empty());
}

TEST(Upload, NewOutputsKeepModeAndReplaceALinksTarget) {
    Sandbox sb;
    sb.write_table(orv7_table());
    put_device_memory(sb, balanced_firmware(0x8000, 0, 9));
    sb.write("real.S28", "old");
    fs::permissions(sb.dir() / "real.S28", fs::perms(0600));
    fs::create_symlink("real.S28", sb.dir() / "up.S28");
    const RunResult r = sb.run({"up.S28", "/U", "/NA", "/S512K", "/ID=4"});
    ASSERT_EQ(r.status, 0) << ScreenGrid(r.out).dump();
    // Renaming a new file over up.S28 itself would turn the link into a regular file and leave
    // real.S28 old.
    EXPECT_TRUE(fs::is_symlink(sb.dir() / "up.S28"));
    // Count 0x14 is 20 bytes: three of address, 16 of data and one checksum. The address that
    // follows begins 0080, as 0x008000 does.
    EXPECT_TRUE(sb.read("real.S28").starts_with("S2140080"));
    EXPECT_EQ(mode_of(sb.dir() / "real.S28"), 0600u);
    EXPECT_TRUE(hidden_files(sb).empty());
}

TEST(Upload, ImageBeyond24BitAddressesIsRefusedBeforeAnyCommand) {
    Sandbox sb;
    sb.write_table(orv7_table());
    const RunResult r = sb.run({"up.S28", "/U", "/NA", "/S256M", "/ID=4"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(end_line(r).find("[up_load] Address data is abnormal."), std::string::npos) << end_line(r);
    EXPECT_TRUE(commands(sb).empty());
    EXPECT_FALSE(sb.exists("up.S28"));
}

TEST(Upload, ReadinessWaitSucceedsWithinItsPassesAndGivesUpAfter50) {
    {
        Sandbox sb;
        sb.write_table(orv7_table() + "fault 0:4 not-ready 10\n");
        const RunResult r = sb.run({"up.S28", "/U", "/NA", "/S512K", "/ID=4"});
        EXPECT_EQ(r.status, 0) << ScreenGrid(r.out).dump();
        // Passes of one test and three more: the 13th test finds it ready.
        const auto all = commands(sb);
        ASSERT_GE(all.size(), 14u);
        // Passes start at tests 1, 5, 9 and 13. Ten refusals cover the first three starts, so the
        // wait ends only at the fourth.
        for (int i = 0; i < 13; ++i) EXPECT_EQ(all[std::size_t(i)].opcode(), op_test_unit_ready);
        EXPECT_EQ(all[12].outcome, "good");
    }
    {
        Sandbox sb;
        // 1000 refusals outlast the 200 tests of the whole wait, so the device never becomes
        // ready.
        sb.write_table(orv7_table() + "fault 0:4 not-ready 1000\n");
        sb.write("up.S28", "kept");
        const RunResult r = sb.run({"up.S28", "/U", "/NA", "/ID=4"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(end_line(r).find("[up_load] Device don't connect."), std::string::npos) << end_line(r);
        const auto all = commands(sb);
        // 50 passes of four tests, then the end routine's sense request.
        EXPECT_EQ(with_opcode(all, op_test_unit_ready).size(), 200u);
        EXPECT_TRUE(with_opcode(all, op_read_memory).empty());
        EXPECT_EQ(sb.read("up.S28"), "kept");
    }
}

TEST(Upload, EscStopsTheRunAndKeepsTheEarlierFile) {
    Sandbox sb;
    // At 3 ms a command, the 1920 blocks take over five seconds, so the Esc sent at 400 ms arrives
    // well before the end.
    sb.write_table(orv7_table() + "delay 0:4 3ms\n");
    sb.write("up.BIN", "earlier");
    const RunResult r = sb.run_in_pty({"up.S28", "up.BIN", "/U", "/NA", "/FB", "/ID=4"},
                                      {{std::chrono::milliseconds(400), "\x1b"}});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.terminal_restored);
    EXPECT_EQ(sb.read("up.BIN"), "earlier");
    EXPECT_FALSE(sb.exists("up.S28"));
    EXPECT_TRUE(hidden_files(sb).empty());
}

// The revision report only shows: an upload with the S key pressed in the
// middle writes the same files as one without, and their image still sums
// to zero, so the backup can be downloaded again.  (The report used to
// restart the image sum from the header's, and the fix word it led to
// left the backup's sum wrong.)
TEST(Upload, SKeyMidRunChangesNothingButTheScreen) {
    Sandbox sb;
    sb.write_table(orv7_table());
    // /RD: no date stamp, so that two runs may write the same bytes.
    const std::vector<std::string> job = {"up.S28", "up.BIN", "/U", "/NA", "/FB", "/RD", "/S512K", "/ODC=0C",
                                          "/ID=4"};
    put_device_memory(sb, balanced_firmware(0x8000, 0x4000, 5));
    const RunResult plain = sb.run(job);
    ASSERT_EQ(plain.status, 0) << ScreenGrid(plain.out).dump();
    const std::string srec = sb.read("up.S28");
    const std::string bin = sb.read("up.BIN");
    // With the first run's files gone, the comparisons below cannot pass on leftovers.
    fs::remove(sb.dir() / "up.S28");
    fs::remove(sb.dir() / "up.BIN");

    // One key poll per block of 256 bytes: S at the 40th of 128 blocks.
    const RunResult pressed = sb.run(job, std::string(40, '\0') + "S");
    ASSERT_EQ(pressed.status, 0) << ScreenGrid(pressed.out).dump();
    const ScreenGrid grid(pressed.out);
    EXPECT_EQ(grid.text_at(23, 19, 20), "15. Total  Check SUM") << "the report is on the screen";
    // EXPECT_TRUE on the comparison keeps a mismatch from printing both files in full.
    EXPECT_TRUE(sb.read("up.S28") == srec);
    EXPECT_TRUE(sb.read("up.BIN").substr(64) == bin.substr(64));
    // This sums the plain run's image. The comparison above carries the result over to the run
    // with the key pressed.
    EXPECT_EQ(words(bin, 64) & 0xFFFF, 0u);
}

TEST(Upload, RevisionReportLinesEachBlock) {
    Sandbox sb;
    sb.write_table(orv7_table());
    put_device_memory(sb, balanced_firmware(0x8000, 0, 4));
    const RunResult r = sb.run({"up.S28", "/U", "/NA", "/TS", "/S512K", "/ODC=0C", "/ID=4"});
    ASSERT_EQ(r.status, 0) << ScreenGrid(r.out).dump();
    const ScreenGrid grid(r.out);
    auto expect_row = [&](int row, const std::string& text) {
        EXPECT_EQ(grid.text_at(23, row, text.size()), text) << grid.dump();
    };
    const std::string date = grid.text_at(47, 6, 10);
    ASSERT_TRUE(std::regex_match(date, std::regex(R"(\d{4}\.\d\d\.\d\d)"))) << grid.dump();
    expect_row(4, "DOWNLOAD" + date + " 00/");
    expect_row(5, " 1. Firmware revision [ () ]");
    expect_row(11, " 7. Micro length      [ 008000 ]");
    expect_row(12, " 8. Input  filename   [ ORV-7 [ASPI] ]");
    expect_row(13, " 9. Output filename   [ up.S28 ]");
    expect_row(14, "10. SUM    filename   [ ORV7.S00 ]");
    // Later reports show the sum of the report's header as the first report
    // completed it (with the firmware length it held then, 0x78000).
    std::string header = "DOWNLOAD" + date + "\x20" + "00/";
    // Four zero bytes stand here where the header of an upload file has its four letters after the
    // slash. The literal starts with a zero byte, so without the length of 9 nothing would be
    // added.
    header += std::string("\0\0\0\0\x00\x40\x07\x80\x00", 9);
    header += " M7406           " + std::string(16, ' ');
    char sum[64];
    // words() returns a 32-bit sum, and the report shows only its low 16 bits, as four digits.
    std::snprintf(sum, sizeof sum, "11. Header Check SUM  [ %04X ]", words(header) & 0xFFFF);
    expect_row(15, sum);
    EXPECT_EQ(grid.colour_at(23, 15), Colour::red);
    EXPECT_EQ(grid.colour_at(23, 6), Colour::cyan);
    EXPECT_TRUE(sb.exists("firm_rev.dat"));
    EXPECT_EQ(sb.read("firm_rev.dat"), "");
}

}  // namespace
}  // namespace orv7::test
