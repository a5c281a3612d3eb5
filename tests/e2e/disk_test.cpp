#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <array>
#include <filesystem>
#include <fstream>

#include "emulated_bus.h"
#include "transfer_fixture.h"
#include "sense_checks.h"
#include "support/media_refusal.h"

namespace orv7::test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t firmware_length = 0x78000;   // vector_address 0x8000 to rom_size 0x80000
constexpr std::size_t odc_offset = 0x60000 - 0x8000;

struct MediumCase {
    const char* name;
    uint32_t block_length;
    std::array<uint32_t, 4> areas;
};

// The READ(10) commands of a disk read: together they read each block of
// the area's image once, in order from `first_lba`, in commands of the step
// size or of one block, whichever is larger.  Failures name the first
// command that breaks this.
void expect_each_block_read_once(const std::vector<LoggedCommand>& reads, uint32_t first_lba,
                                 uint32_t block_length, uint32_t step) {
    const uint32_t blocks_per_command = std::max<uint32_t>(1, step / block_length);
    EXPECT_EQ(reads.size(), firmware_length / block_length / blocks_per_command);
    uint64_t next = first_lba;
    for (std::size_t i = 0; i < reads.size(); ++i) {
        const LoggedCommand& c = reads[i];
        ASSERT_EQ(c.field(2, 4), next) << "READ(10) " << i << " of " << reads.size();
        ASSERT_EQ(c.field(7, 2), blocks_per_command) << "READ(10) " << i;
        ASSERT_EQ(c.length, blocks_per_command * block_length) << "READ(10) " << i;
        next += blocks_per_command;
    }
    EXPECT_EQ(next - first_lba, firmware_length / block_length) << "blocks read";
}

TEST(Disk, WriteThenReadEveryAreaOnEveryMedium) {
    const MediumCase media[] = {
        {"128", 512, {100, 1100, 246717, 247717}},
        {"230", 512, {100, 1100, 444216, 445216}},
        {"540", 512, {100, 1100, 1039391, 1040391}},
        {"640", 2048, {28, 278, 309821, 310071}},
    };
    // Each area is read with another step size: smaller than, equal to and
    // larger than the medium's blocks.
    const std::array<const char*, 4> steps = {"/STEP=01", "/STEP=02", "/STEP=08", "/STEP=40"};
    const std::array<uint32_t, 4> step_bytes = {256, 512, 2048, 16384};

    uint32_t seed = 1;
    for (const MediumCase& m : media) {
        SCOPED_TRACE(m.name);
        Sandbox sb;
        sb.write_table(mo_table(m.name));
        const std::string firmware = balanced_firmware(firmware_length, odc_offset, seed++);
        sb.write("fw.bin", download_file(firmware));

        const RunResult w = sb.run({"fw.bin", "/KW", "/ID=5"});
        ASSERT_EQ(w.status, 0) << ScreenGrid(w.out).dump();
        EXPECT_NE(ScreenGrid(w.out).dump().find(std::string("Media[ ") + m.name + "MB ]"), std::string::npos);
        // The same image in all four areas, written one area after the other
        // (area 1 whole, then 2, 3 and 4), in pieces of 4096 bytes.
        for (uint32_t area : m.areas)
            EXPECT_EQ(medium_bytes(sb, uint64_t(area) * m.block_length, firmware_length), firmware)
                << "area at LBA " << area;
        const auto writes = with_opcode(commands(sb), op_write10);
        const std::size_t pieces = firmware_length / 4096;
        const uint32_t count = 4096 / m.block_length;
        ASSERT_EQ(writes.size(), 4 * pieces);
        for (std::size_t i = 0; i < writes.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(writes[i].field(2, 4), m.areas[i / pieces] + (i % pieces) * count);
            EXPECT_EQ(writes[i].field(7, 2), count);
            EXPECT_EQ(writes[i].length, 4096u);
            if (HasFailure()) break;
        }

        for (int area = 1; area <= 4; ++area) {
            SCOPED_TRACE(area);
            fs::remove(sb.dir() / "bus/commands.log");
            const std::string kr = "/KR" + std::to_string(area);
            const RunResult r = sb.run({"out.BIN", kr, "/NA", "/ID=5", steps[std::size_t(area - 1)]});
            ASSERT_EQ(r.status, 0) << ScreenGrid(r.out).dump();
            const std::string out = sb.read("out.BIN");
            ASSERT_EQ(out.size(), 64 + firmware_length);
            EXPECT_EQ(out.substr(0, 8), "DOWNLOAD");
            EXPECT_EQ(out.substr(22, 4), "UP A");
            EXPECT_TRUE(out.substr(64) == firmware) << "image differs";
            // Each medium block is read once, whatever the step size.
            expect_each_block_read_once(with_opcode(commands(sb), op_read10), m.areas[std::size_t(area - 1)],
                                        m.block_length, step_bytes[std::size_t(area - 1)]);
        }
    }
}

// On the 640 MB medium (2048-byte blocks) every step size reads each block
// of the area once and gives the same file: steps smaller than a block use
// the block kept from the step before, a step that ends inside a block keeps
// the rest of it for the next.
TEST(Disk, EachBlockIsReadOnceAtEveryStepSize) {
    Sandbox sb;
    sb.write_table(mo_table("640"));
    const std::string firmware = balanced_firmware(firmware_length, odc_offset, 21);
    sb.write("fw.bin", download_file(firmware));
    ASSERT_EQ(sb.run({"fw.bin", "/KW", "/ID=5"}).status, 0);

    struct StepCase {
        const char* word;
        uint32_t bytes;
    };
    const StepCase steps[] = {{"/STEP=01", 256}, {"/STEP=02", 512}, {"/STEP=04", 1024}, {"/STEP=08", 2048},
                              {"/STEP=10", 4096}, {"/STEP=40", 16384}};
    for (const StepCase& st : steps) {
        SCOPED_TRACE(st.word);
        for (int area : {1, 3}) {
            SCOPED_TRACE(area);
            fs::remove(sb.dir() / "bus/commands.log");
            const RunResult r = sb.run({"out.BIN", "/KR" + std::to_string(area), "/NA", "/ID=5", st.word});
            ASSERT_EQ(r.status, 0) << ScreenGrid(r.out).dump();
            EXPECT_TRUE(sb.read("out.BIN").substr(64) == firmware) << "image differs";
            expect_each_block_read_once(with_opcode(commands(sb), op_read10), area == 1 ? 28 : 309821, 2048,
                                        st.bytes);
        }
    }
}

// The revision report only shows: a disk read with /TS ends as it does
// without, with the same image (it used to restart the image sum from the
// header's and end with code 34 on a good medium).
TEST(Disk, RevisionReportChangesNothingButTheScreen) {
    Sandbox sb;
    sb.write_table(mo_table("128"));
    const std::string firmware = balanced_firmware(firmware_length, odc_offset, 9);
    sb.write("fw.bin", download_file(firmware));
    ASSERT_EQ(sb.run({"fw.bin", "/KW", "/ID=5"}).status, 0);

    const RunResult plain = sb.run({"plain.BIN", "/KR1", "/NAB", "/ID=5"});
    ASSERT_EQ(plain.status, 0) << ScreenGrid(plain.out).dump();
    const RunResult reported = sb.run({"reported.BIN", "/KR1", "/NAB", "/TS", "/ID=5"});
    ASSERT_EQ(reported.status, 0) << ScreenGrid(reported.out).dump();
    EXPECT_NE(end_line(reported).find("Normal end."), std::string::npos) << end_line(reported);
    const ScreenGrid grid(reported.out);
    EXPECT_EQ(grid.text_at(23, 12, 28), " 8. Input  filename   [ MO  ") << grid.dump();
    // The header carries the date; the image after it is the same.
    EXPECT_TRUE(sb.read("reported.BIN").substr(64) == sb.read("plain.BIN").substr(64));
    EXPECT_TRUE(sb.read("plain.BIN").substr(64) == firmware);
}

TEST(Disk, UnknownCapacityEndsWith38BeforeAnyFileIsTouched) {
    Sandbox sb;
    sb.write_table(mo_table("1000x512"));
    expect_media_not_supported(sb, "missing.bin");
    EXPECT_TRUE(hidden_files(sb).empty());
    EXPECT_TRUE(with_opcode(commands(sb), op_read10).empty());
}

TEST(Disk, WriteFailureMidwayEndsWith28AndShowsTheSense) {
    Sandbox sb;
    sb.write_table(mo_table("128", fault_line("fault 0:5 0x2a 50", write_failed)));
    sb.write("fw.bin", download_file(balanced_firmware(firmware_length, odc_offset, 2)));
    const RunResult w = sb.run({"fw.bin", "/KW", "/ID=5"});
    EXPECT_EQ(w.status, 1);
    const ScreenGrid grid(w.out);
    EXPECT_NE(grid.row_text(20).find("[disk_write] SCSI command error."), std::string::npos) << grid.dump();
    expect_check(grid, write_failed);
    EXPECT_EQ(with_opcode(commands(sb), op_write10).size(), 50u);
}

TEST(Disk, BadInputsLeaveTheMediumUntouched) {
    struct Case {
        const char* name;
        std::string file;
        const char* message;
        std::string err;   // the reason on standard error
    };
    const std::string good = download_file(balanced_firmware(firmware_length, odc_offset, 6));
    const std::string nothing_written = " image bytes; nothing was written to the medium\n";
    const Case cases[] = {
        {"short", good.substr(0, good.size() - 4096), "[disk_write] Source file definition is abnormal.",
         "orv7dl: fw.bin: the input ends after 487424 of the 491520" + nothing_written},
        {"header only", good.substr(0, 64), "[disk_write] Source file definition is abnormal.",
         "orv7dl: fw.bin: the input ends after 0 of the 491520" + nothing_written},
        {"no header", "S0" + good.substr(2), "[read_rev] This file is not Download file.",
         "orv7dl: fw.bin: not a download file; a download file begins with its 64-byte header, \"DOWNLOAD\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sb;
        sb.write_table(mo_table("230"));
        sb.write("fw.bin", c.file);
        const RunResult w = sb.run({"fw.bin", "/KW", "/ID=5"});
        EXPECT_EQ(w.status, 1);
        EXPECT_NE(end_line(w).find(c.message), std::string::npos) << end_line(w);
        EXPECT_EQ(w.err, c.err);
        EXPECT_TRUE(with_opcode(commands(sb), op_write10).empty());
        EXPECT_FALSE(sb.exists("bus/mo-5.img"));
    }
}

// A header whose words, with the firmware's, sum to 0: the download's own
// test, as a released download file passes it (the image alone does not).
std::string released_file(uint32_t seed) {
    std::string firmware = balanced_firmware(firmware_length, 0, seed);
    std::string file = download_file(firmware);
    const uint16_t header_sum = uint16_t(words(file, 0, 64));
    const uint16_t last = uint16_t(uint8_t(file[file.size() - 2]) << 8 | uint8_t(file[file.size() - 1]));
    const uint16_t fixed = uint16_t(last - header_sum);
    file[file.size() - 2] = char(fixed >> 8);
    file[file.size() - 1] = char(fixed);
    return file;
}

// /KW takes a sound download file or a sound image as an upload writes it,
// and nothing else: the four areas are copies so that one bad area can be
// survived, and a bad input would spoil all four.  Refused inputs end with
// code 34 before the first WRITE(10), the medium byte for byte as it was.
TEST(Disk, OnlyASoundInputGoesOntoTheAreas) {
    const std::array<uint32_t, 4> areas = {100, 1100, 246717, 247717};
    const std::string released = released_file(11);
    ASSERT_EQ(words(released) % 0x10000, 0u);
    ASSERT_NE(words(released, 64) % 0x10000, 0u) << "the image alone must not pass as an upload's image";
    const std::string image = download_file(balanced_firmware(firmware_length, odc_offset, 12));
    ASSERT_NE(words(image) % 0x10000, 0u) << "the header must break the download sum";

    // Both kinds go onto all four areas, with the same commands, and read back whole.
    for (const std::string* file : {&released, &image}) {
        SCOPED_TRACE(file == &released ? "released download file" : "upload's image");
        Sandbox sb;
        sb.write_table(mo_table("128"));
        sb.write("fw.bin", *file);
        const RunResult w = sb.run({"fw.bin", "/KW", "/ID=5"});
        ASSERT_EQ(w.status, 0) << ScreenGrid(w.out).dump() << w.err;
        EXPECT_EQ(with_opcode(commands(sb), op_write10).size(), 4u * firmware_length / 4096);
        for (uint32_t area : areas) EXPECT_TRUE(medium_bytes(sb, uint64_t(area) * 512, firmware_length) == file->substr(64));
        for (int area = 1; area <= 4; ++area) {
            // The released file's image is no upload's: the read's end check needs /RC.
            const RunResult r = sb.run({"out.BIN", "/KR" + std::to_string(area), "/NA", "/ID=5", "/RC"});
            ASSERT_EQ(r.status, 0) << ScreenGrid(r.out).dump();
            EXPECT_TRUE(sb.read("out.BIN").substr(64) == file->substr(64)) << "area " << area;
        }
    }

    std::string odc_off = image;
    odc_off[64 + 0x100] ^= 0x01;   // in the ODC part: both the ODC and the whole image sum are off
    std::string tail_off = image;
    tail_off[64 + odc_offset + 0x100] ^= 0x01;   // above the ODC part: only the whole image
    std::string srec;   // an S-record download file given without /IT
    srec = released.substr(0, 64) + "\r\n";
    for (std::size_t at = 0; srec.size() < released.size(); at += 16)
        srec += "S214" + std::string(44 - 4, "0123456789ABCDEF"[at % 16]) + "\r\n";
    struct Case {
        const char* name;
        std::string file;
        std::vector<std::string> switches;
        std::string looks;   // what the reason says the bytes are
    };
    const Case cases[] = {
        {"a download file whose sum is off", released.substr(0, 1000) + char(released[1000] ^ 0x10) + released.substr(1001),
         {}, "neither a sound download file nor a sound image"},
        {"an image whose ODC part is off", odc_off, {}, "neither a sound download file nor a sound image"},
        {"an image whose tail is off", tail_off, {}, "neither a sound download file nor a sound image"},
        {"S-record text without /IT", srec, {}, "S-record text, not a binary image (/KW /IT sends S-records to the device's memory)"},
    };
    Sandbox sb;
    sb.write_table(mo_table("128"));
    sb.write("good.bin", image);
    ASSERT_EQ(sb.run({"good.bin", "/KW", "/ID=5"}).status, 0);
    const std::string before = sb.read("bus/mo-5.img");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sb.write("fw.bin", c.file);
        fs::remove(sb.dir() / "bus/commands.log");
        const RunResult w = sb.run_as_is({"fw.bin", "/KW", "/ID=5", "--output=plain"});
        EXPECT_EQ(w.status, 1);
        EXPECT_NE(w.out.find("[disk_write] Check sum of transfer data is abnormal."), std::string::npos) << w.out;
        // The sums of the bytes the job would write, past rom_size none.
        char sums[160];
        std::snprintf(sums, sizeof sums,
                      "as a download file the header and image sum to 0x%04X, as an upload's image the ODC part to "
                      "0x%04X and the image to 0x%04X",
                      words(c.file, 0, 64 + firmware_length) & 0xFFFF, words(c.file, 64, odc_offset) & 0xFFFF,
                      words(c.file, 64, firmware_length) & 0xFFFF);
        EXPECT_EQ(w.err, "orv7dl: fw.bin: " + c.looks + "; " + sums +
                             ", where each must be 0; nothing was written to the medium\n");
        EXPECT_TRUE(with_opcode(commands(sb), op_write10).empty());
        EXPECT_TRUE(sb.read("bus/mo-5.img") == before) << "the medium changed";
    }
    // /RC waives the image's test, as it waives the disk read's end check.
    sb.write("fw.bin", tail_off);
    EXPECT_EQ(sb.run({"fw.bin", "/KW", "/ID=5", "/RC"}).status, 0);
    EXPECT_TRUE(medium_bytes(sb, 100 * 512, firmware_length) == tail_off.substr(64));
}

TEST(Disk, ReadFailureLeavesThePreviousFileAndReadinessWaitGivesUp) {
    {
        Sandbox sb;
        sb.write_table(mo_table("128", fault_line("fault 0:5 0x28 7", read_failed)));
        sb.write("out.BIN", "before");
        const RunResult r = sb.run({"out.BIN", "/KR2", "/NA", "/ID=5"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(end_line(r).find("[disk_read] SCSI command error."), std::string::npos) << end_line(r);
        EXPECT_EQ(sb.read("out.BIN"), "before");
        EXPECT_TRUE(hidden_files(sb).empty());
    }
    {
        Sandbox sb;
        sb.write_table(mo_table("640", "fault 0:5 not-ready 10\n"));
        const RunResult r = sb.run({"out.BIN", "/KR1", "/NA", "/ID=5"});
        ASSERT_EQ(r.status, 0) << ScreenGrid(r.out).dump();
        // A blank medium reads as zeros, whose sums check.
        EXPECT_EQ(sb.read("out.BIN").substr(64), std::string(firmware_length, '\0'));
        // One READ(10) per 2048-byte block, each block once.
        expect_each_block_read_once(with_opcode(commands(sb), op_read10), 28, 2048, 256);
    }
    {
        Sandbox sb;
        sb.write_table(mo_table("640", "fault 0:5 not-ready 1000\n"));
        const RunResult r = sb.run({"out.BIN", "/KR1", "/NA", "/ID=5"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(end_line(r).find("[disk_read] Device don't connect."), std::string::npos) << end_line(r);
        EXPECT_EQ(with_opcode(commands(sb), op_test_unit_ready).size(), 200u);
        EXPECT_TRUE(with_opcode(commands(sb), op_read_capacity).empty());
    }
}

}  // namespace
}  // namespace orv7::test
