// --verify: the download and the disk write read back what they wrote and
// compare it with what they sent; a lying device ("fault A:T corrupt") is
// caught with the address named, and without --verify the commands sent are
// those of a run without it.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "emulated_bus.h"
#include "transfer_fixture.h"
#include "sense_checks.h"

namespace orv7::test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t firmware_length = 0x78000;   // vector_address 0x8000 to rom_size 0x80000
constexpr std::size_t odc_offset = 0x60000 - 0x8000;
constexpr std::size_t pieces = firmware_length / 4096;

std::string describe(const RunResult& r) {
    return "status " + std::to_string(r.status) + "\n" + ScreenGrid(r.out).dump() + "stderr: " + r.err;
}

void expect_end(const RunResult& r, const std::string& text) {
    EXPECT_NE(end_line(r).find(text), std::string::npos) << describe(r);
}

std::vector<std::string> with_verify(std::vector<std::string> words, bool first = false) {
    words.insert(first ? words.begin() : words.end(), "--verify");
    return words;
}

// The command log split where the read-back begins: the first command of
// `read_back_opcode` after the last write.
std::pair<std::vector<LoggedCommand>, std::vector<LoggedCommand>> split_at_read_back(
    const std::vector<LoggedCommand>& log, uint8_t read_back_opcode) {
    auto at = log.end();
    for (auto it = log.begin(); it != log.end(); ++it)
        if (it->opcode() == read_back_opcode && at == log.end()) at = it;
    return {{log.begin(), at}, {at, log.end()}};
}

std::vector<std::string> cdbs(const std::vector<LoggedCommand>& log) {
    std::vector<std::string> out;
    for (const auto& c : log) out.push_back(c.cdb + " " + c.outcome);
    return out;
}

std::string inverted_at(std::string bytes, const std::vector<std::size_t>& offsets) {
    for (std::size_t at : offsets) bytes[at] = char(~uint8_t(bytes[at]));
    return bytes;
}

// Every download form reads the memory back after its commit, a step at a
// time over the whole firmware, and otherwise sends what it sends without
// --verify.
TEST(Verify, DownloadReadsTheCommittedFirmwareBack) {
    struct Case {
        const char* name;
        std::vector<std::string> words;
        uint32_t step;
        bool verify_first;
    };
    const Case cases[] = {
        {"binary", {"fw.bin", "/D", "/ID=4"}, 256, false},
        {"S-records", {"fw.s28", "/D", "/IT", "/ID=4"}, 256, false},
        {"16 KiB steps, gathered transfers", {"fw.bin", "/D", "/ID=4", "/STEP=40", "/X4"}, 16384, true},
        {"S-records, 4 KiB steps", {"fw.s28", "/D", "/IT", "/STEP=10", "/ID=4"}, 4096, true},
    };
    Sandbox sb;
    sb.write_table(orv7_table());
    make_image(sb, "fw.bin");
    make_image(sb, "fw.s28", "--format s2");
    const std::string firmware = file_bytes(sb, "fw.bin", 64, firmware_length);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(sb.dir() / "bus");
        const RunResult plain = sb.run(c.words);
        ASSERT_EQ(plain.status, 0) << describe(plain);
        const auto plain_log = commands(sb);
        EXPECT_TRUE(with_opcode(plain_log, op_read_memory).empty()) << "no read-back without --verify";

        fs::remove_all(sb.dir() / "bus");
        const RunResult r = sb.run(with_verify(c.words, c.verify_first));
        ASSERT_EQ(r.status, 0) << describe(r);
        expect_end(r, "Normal end.");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(orv7_memory(sb, firmware_length), firmware);

        const auto [sent, read_back] = split_at_read_back(commands(sb), op_read_memory);
        EXPECT_EQ(cdbs(sent), cdbs(plain_log)) << "--verify adds the read-back and nothing else";
        ASSERT_EQ(read_back.size(), firmware_length / c.step);
        uint32_t next = 0;
        for (const LoggedCommand& f1 : read_back) {
            ASSERT_EQ(f1.opcode(), op_read_memory) << f1.cdb;
            EXPECT_EQ(f1.field(3, 3), next) << f1.cdb;
            EXPECT_EQ(f1.field(6, 3), c.step) << f1.cdb;
            EXPECT_EQ(f1.outcome, "good");
            next += c.step;
        }
    }
}

// The read-back shows on the status panel: its mark, and the running
// address counting through the image once more.
TEST(Verify, TheScreenShowsTheReadBack) {
    Sandbox sb;
    sb.write_table(orv7_table());
    make_image(sb, "fw.bin");
    const RunResult r = sb.run({"fw.bin", "/D", "/ID=4", "--verify"});
    ASSERT_EQ(r.status, 0) << describe(r);
    const std::size_t mark = r.out.find("\x1b[20;62H(verify)");
    ASSERT_NE(mark, std::string::npos) << describe(r);
    const ScreenGrid at_start(r.out.substr(0, mark + 16));
    EXPECT_EQ(at_start.text_at(62, 20, 8), "(verify)");
    EXPECT_EQ(at_start.colour_at(62, 20), Colour::cyan);
    const std::string after = r.out.substr(mark);
    const std::size_t first = after.find("[00008100]");
    EXPECT_NE(first, std::string::npos) << "the image's first block again";
    EXPECT_NE(after.find("[00080000]", first), std::string::npos) << "up to the image's end";
    EXPECT_EQ(ScreenGrid(r.out).row_text(1).substr(0, 10), "[00080000]");
}

// Plain output: the read-back's own progress lines, after the transfer's
// 100% line and before the end line.
TEST(Verify, PlainOutputShowsTheReadBackAsLines) {
    Sandbox sb;
    sb.write_table(orv7_table());
    make_image(sb, "fw.bin");
    const RunResult r = sb.run_as_is({"fw.bin", "/D", "/ID=4", "--verify"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<std::string> lines = lines_of(r.out);
    auto index_of = [&](const std::string& start) {
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].starts_with(start)) return i;
        ADD_FAILURE() << "no line starts with '" << start << "':\n" << r.out;
        return lines.size();
    };
    const std::string total = std::to_string(firmware_length);
    const std::size_t sent = index_of("100% " + std::to_string(firmware_length + 64) + " of ");
    const std::size_t first = index_of("verify: 0% 0 of " + total + " bytes");
    const std::size_t last = index_of("verify: 100% " + total + " of " + total + " bytes");
    const std::size_t end = index_of("(o) Normal end.");
    EXPECT_LT(sent, first);
    EXPECT_LT(first, last);
    EXPECT_LT(last, end);
}

// A device that stores a byte inverted: without --verify the run ends
// normally, as it would against such a device; with it the run ends with
// code 29 and the first differing address on standard error.
TEST(Verify, DownloadCatchesALyingDevice) {
    struct Case {
        const char* name;
        std::vector<std::size_t> corrupt;   // memory addresses
        std::string stderr_line;
    };
    const Case cases[] = {
        {"first byte", {0},
         "orv7dl: verify failed: 1 byte read back differs from the firmware sent; the first at image address "
         "0x00008000 (device memory 0x000000)\n"},
        {"inside", {0x1234},
         "orv7dl: verify failed: 1 byte read back differs from the firmware sent; the first at image address "
         "0x00009234 (device memory 0x001234)\n"},
        {"last byte", {firmware_length - 1},
         "orv7dl: verify failed: 1 byte read back differs from the firmware sent; the first at image address "
         "0x0007FFFF (device memory 0x077FFF)\n"},
        {"two bytes", {0x40000, 0x101},
         "orv7dl: verify failed: 2 bytes read back differ from the firmware sent; the first at image address "
         "0x00008101 (device memory 0x000101)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string rules;
        for (std::size_t at : c.corrupt) rules += "fault 0:4 corrupt " + std::to_string(at) + "\n";
        Sandbox sb;
        sb.write_table(orv7_table(rules));
        make_image(sb, "fw.bin");
        const std::string firmware = file_bytes(sb, "fw.bin", 64, firmware_length);

        const RunResult plain = sb.run({"fw.bin", "/D", "/ID=4"});
        EXPECT_EQ(plain.status, 0) << describe(plain);
        expect_end(plain, "Normal end.");
        EXPECT_TRUE(with_opcode(commands(sb), op_read_memory).empty());
        EXPECT_EQ(orv7_memory(sb, firmware_length), inverted_at(firmware, c.corrupt));

        fs::remove_all(sb.dir() / "bus");
        const RunResult r = sb.run({"fw.bin", "/D", "/ID=4", "--verify"});
        EXPECT_EQ(r.status, 1) << describe(r);
        expect_end(r, "[down_load] Abnormal data is picked up.");
        EXPECT_EQ(r.err, c.stderr_line);
        const auto log = commands(sb);
        EXPECT_EQ(with_opcode(log, op_read_memory).size(), firmware_length / 256) << "every byte is compared";
        EXPECT_EQ(log.back().opcode(), op_read_memory) << "no device failure: no sense is asked for";
    }
}

// A byte beyond the firmware is not part of what was committed: the
// download's read-back passes.
TEST(Verify, ByteBeyondTheFirmwareIsNotReadBack) {
    Sandbox sb;
    sb.write_table(orv7_table("fault 0:4 corrupt 0x100000\n"));
    make_image(sb, "fw.bin");
    const RunResult r = sb.run({"fw.bin", "/D", "/ID=4", "--verify"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err, "");
}

// The other ways into the device memory: a disk write of S-records goes
// there as a download does, and is read back with 0xF1; the block-address
// path (/TW) writes scratch blocks and commits nothing, which --verify will
// not call proven.
TEST(Verify, OtherPathsIntoTheMemory) {
    struct Case {
        const char* name;
        std::string rules;
        std::vector<std::string> words;
        int status;
        std::string end;
        std::string stderr_line;
        std::size_t reads;   // 0xF1 commands
    };
    const Case cases[] = {
        {"disk write of S-records", "", {"fw.s28", "/KW", "/IT", "/ID=5", "--verify"}, 0, "Normal end.", "",
         firmware_length / 4096},
        {"disk write of S-records, a lying device", "fault 0:5 corrupt 0x2345\n",
         {"fw.s28", "/KW", "/IT", "/ID=5", "--verify"}, 1, "[disk_write] Abnormal data is picked up.",
         "orv7dl: verify failed: 1 byte read back differs from the firmware sent; the first at image address "
         "0x0000A345 (device memory 0x002345)\n",
         firmware_length / 4096},
        {"block-address path", "", {"fw.s28", "/D", "/IT", "/TW", "/ID=5", "--verify"}, 1,
         "[down_load] Abnormal data is picked up.",
         "orv7dl: verify failed: no firmware was sent into the device memory, nothing to read back\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sb;
        sb.write_table("adapter 0 emulated bus\ntarget 0:5 orv7 medium=128\nlog 0 bus/commands.log\n" + c.rules);
        make_image(sb, "fw.s28", "--format s2");
        const RunResult r = sb.run(c.words);
        EXPECT_EQ(r.status, c.status) << describe(r);
        expect_end(r, c.end);
        EXPECT_EQ(r.err, c.stderr_line);
        EXPECT_EQ(with_opcode(commands(sb), op_read_memory).size(), c.reads);
    }
}

struct MediumCase {
    const char* name;
    uint32_t block_length;
    std::array<uint32_t, 4> areas;
    int corrupt_area;           // 1-4
    std::size_t corrupt_offset;   // byte offset in the image
};

// The four media: a good drive passes and reads every area back; a drive
// that spoils one byte of one area is caught with that area and offset, and
// without --verify the run ends normally.
TEST(Verify, DiskWriteOnEveryMedium) {
    const MediumCase media[] = {
        {"128", 512, {100, 1100, 246717, 247717}, 1, 0},
        {"230", 512, {100, 1100, 444216, 445216}, 2, 0x1235},
        {"540", 512, {100, 1100, 1039391, 1040391}, 3, firmware_length - 1},
        {"640", 2048, {28, 278, 309821, 310071}, 4, 0x40001},
    };
    uint32_t seed = 11;
    for (const MediumCase& m : media) {
        SCOPED_TRACE(m.name);
        const std::string firmware = balanced_firmware(firmware_length, odc_offset, seed++);
        const std::vector<std::string> words = {"fw.bin", "/KW", "/ID=5"};
        const uint64_t spoilt = uint64_t(m.areas[std::size_t(m.corrupt_area - 1)]) * m.block_length + m.corrupt_offset;
        {
            SCOPED_TRACE("a good drive");
            Sandbox sb;
            sb.write_table(mo_table(m.name));
            sb.write("fw.bin", download_file(firmware));
            const RunResult r = sb.run(with_verify(words));
            ASSERT_EQ(r.status, 0) << describe(r);
            expect_end(r, "Normal end.");
            EXPECT_EQ(r.err, "");
            const auto [written, read_back] = split_at_read_back(commands(sb), op_read10);
            const auto writes = with_opcode(written, op_write10);
            ASSERT_EQ(writes.size(), 4 * pieces);
            ASSERT_EQ(read_back.size(), 4 * pieces) << "every area, every piece";
            // Area by area, each piece where it was written.
            std::multiset<std::string> written_places, read_places;
            for (const auto& c : writes) written_places.insert(c.cdb.substr(4, 16));
            for (std::size_t i = 0; i < read_back.size(); ++i) {
                const LoggedCommand& c = read_back[i];
                ASSERT_EQ(c.opcode(), op_read10);
                EXPECT_EQ(c.field(2, 4), m.areas[i / pieces] + (i % pieces) * (4096 / m.block_length)) << c.cdb;
                EXPECT_EQ(c.field(7, 2), 4096 / m.block_length);
                EXPECT_EQ(c.length, 4096u);
                read_places.insert(c.cdb.substr(4, 16));
            }
            EXPECT_EQ(read_places, written_places);
        }
        const std::string rule = "fault 0:5 corrupt " + std::to_string(spoilt) + "\n";
        {
            SCOPED_TRACE("a lying drive, without --verify");
            Sandbox sb;
            sb.write_table(mo_table(m.name, rule));
            sb.write("fw.bin", download_file(firmware));
            const RunResult r = sb.run(words);
            EXPECT_EQ(r.status, 0) << describe(r);
            expect_end(r, "Normal end.");
            EXPECT_TRUE(with_opcode(commands(sb), op_read10).empty()) << "no read-back without --verify";
            const uint64_t area = uint64_t(m.areas[std::size_t(m.corrupt_area - 1)]) * m.block_length;
            EXPECT_TRUE(medium_bytes(sb, area, firmware_length) == inverted_at(firmware, {m.corrupt_offset}));
        }
        {
            SCOPED_TRACE("a lying drive, with --verify");
            Sandbox sb;
            sb.write_table(mo_table(m.name, rule));
            sb.write("fw.bin", download_file(firmware));
            const RunResult r = sb.run(with_verify(words));
            EXPECT_EQ(r.status, 1) << describe(r);
            expect_end(r, "[disk_write] Abnormal data is picked up.");
            char line[200];
            std::snprintf(line, sizeof line,
                          "orv7dl: verify failed: 1 byte read back differs from the image written; the first in "
                          "area %d at image offset 0x%06zX (LBA %lu)\n",
                          m.corrupt_area, m.corrupt_offset, static_cast<unsigned long>(spoilt / m.block_length));
            EXPECT_EQ(r.err, line);
            EXPECT_EQ(with_opcode(commands(sb), op_read10).size(), 4 * pieces) << "all four areas are compared";
        }
    }
}

// A command of the read-back that fails is a device failure: code 28 and
// the device's sense on the DUMP panel, as for any other command.
TEST(Verify, FailedReadBackIsASCSICommandError) {
    struct Case {
        const char* name;
        std::string table;
        std::vector<std::string> words;
        std::string end;
    };
    std::string sense = " ";
    sense += check_condition(read_failed);
    sense += "\n";
    const Case cases[] = {
        {"download", orv7_table("fault 0:4 0xf1 3" + sense), {"fw.bin", "/D", "/ID=4", "--verify"},
         "[down_load] SCSI command error."},
        {"disk write", mo_table("128", "fault 0:5 0x28 3" + sense), {"fw.bin", "/KW", "/ID=5", "--verify"},
         "[disk_write] SCSI command error."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sb;
        sb.write_table(c.table);
        make_image(sb, "fw.bin");
        const RunResult r = sb.run(c.words);
        EXPECT_EQ(r.status, 1) << describe(r);
        expect_end(r, c.end);
        const ScreenGrid grid(r.out);
        EXPECT_EQ(grid.text_at(10, 22, 12), "70 00 03 00 ") << grid.dump();
        EXPECT_EQ(r.err.find("verify failed"), std::string::npos) << r.err;
    }
}

// The vector area cannot be read back (0xF1 reads the memory only): under
// --verify a run that would save firmware there sends none.
TEST(Verify, VectorAreaIsRefusedBeforeAnythingIsSent) {
    Sandbox sb;
    sb.write_table(orv7_table());
    // A download file whose header sends its 32 KiB into the vector area.
    make_image(sb, "fw.bin", "--rom 0x10000");
    std::string vector_file = sb.read("fw.bin");
    const uint32_t sum_before = words(vector_file, 0, 64);
    vector_file.replace(8, 10, "7777777777");
    // The last word keeps the sum of all words sent as it was.
    const std::size_t last = vector_file.size() - 2;
    const uint16_t fix = uint16_t(words(vector_file, last, 2) + sum_before - words(vector_file, 0, 64));
    vector_file[last] = char(fix >> 8);
    vector_file[last + 1] = char(fix);
    sb.write("vec.bin", vector_file);
    // Records up to 0x4000, where the vector load commits.
    sb.write("vec.S28",
             "S214000000000102030405060708090A0B0C0D0E0F73\r\nS214003FF0000102030405060708090A0B0C0D0E0F44\r\n");
    struct Case {
        std::vector<std::string> words;
        std::string end;
    };
    const Case cases[] = {
        {{"vec.S28", "/V", "/ID=4", "--verify"}, "[vect_load] Option switch is abnormal."},
        {{"vec.bin", "/D", "/S512K", "/ID=4", "--verify"}, "[down_load] Option switch is abnormal."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[0]);
        fs::remove_all(sb.dir() / "bus");
        const RunResult r = sb.run(c.words);
        EXPECT_EQ(r.status, 1) << describe(r);
        expect_end(r, c.end);
        EXPECT_NE(r.err.find("the vector area cannot be read back"), std::string::npos) << r.err;
        EXPECT_TRUE(with_opcode(commands(sb), op_write_buffer).empty());
        EXPECT_FALSE(sb.exists("bus/orv7-4.vec"));
    }
    // Without --verify both load the vector area.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[0]);
        fs::remove_all(sb.dir() / "bus");
        const RunResult r = sb.run({c.words.begin(), c.words.end() - 1});
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_TRUE(sb.exists("bus/orv7-4.vec"));
    }
}

}  // namespace
}  // namespace orv7::test
