// The transfer engine and the --verify read-back on the emulated bus, run in
// process through their public operations: the blocks and the commit that
// reach the device, the sums that stop a bad image before its commit, the
// retries, the staging buffer's copy and fill, and the compare that catches
// a device that stores other bytes than it was sent.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "console/messages.h"
#include "console/reasons.h"
#include "image/sent_copy.h"
#include "image/srec_reader.h"
#include "image/transfer.h"
#include "jobs/media_table.h"
#include "jobs/verify.h"
#include "scsi/commands.h"
#include "state/records.h"
#include "state/settings.h"
#include "state/verify.h"
#include "job_test_fixture.h"
#include "scsi_bus_fixture.h"
#include "support/temporary_folder_env.h"

namespace orv7::test {
namespace {

// One WRITE BUFFER, READ(10) or memory read as the command log has it.
struct Sent {
    unsigned opcode = 0, id = 0;
    uint32_t offset = 0, length = 0;
    bool operator==(const Sent&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Sent& s) {
    return out << std::hex << "{op 0x" << s.opcode << " id 0x" << s.id << " at 0x" << s.offset << " len 0x"
               << s.length << "}";
}

unsigned long hex_field(const std::string& cdb, std::size_t from, std::size_t n) {
    return std::stoul(cdb.substr(2 * from, 2 * n), nullptr, 16);
}

// An S1 record of 16 data bytes at `address`, its checksum right.
std::string s1_record(uint32_t address, const uint8_t* data) {
    char out[64];
    unsigned sum = 0x13 + (address >> 8 & 0xFF) + (address & 0xFF);
    int n = std::snprintf(out, sizeof out, "S113%04X", unsigned(address & 0xFFFF));
    for (int i = 0; i < 16; ++i) {
        n += std::snprintf(out + n, sizeof out - std::size_t(n), "%02X", data[i]);
        sum += data[i];
    }
    std::snprintf(out + n, sizeof out - std::size_t(n), "%02X\n", 0xFF - (sum & 0xFF));
    return out;
}

// A download image of `length` bytes: the header's mark, a pattern, and a
// last word that brings the word sum to `sum` (0: a sound image).
std::vector<uint8_t> download_image(std::size_t length, uint16_t sum = 0) {
    std::vector<uint8_t> image(length);
    for (std::size_t i = 0; i < length; ++i) image[i] = uint8_t(i * 7 + 3);
    const char mark[] = "DOWNLOAD";
    for (std::size_t i = 0; i < 8; ++i) image[i] = uint8_t(mark[i]);
    image[length - 2] = image[length - 1] = 0;
    const uint16_t last = uint16_t(0x10000 - (words(image.data(), length) & 0xFFFF) + sum);
    image[length - 2] = uint8_t(last >> 8);
    image[length - 1] = uint8_t(last);
    return image;
}

class TransferTest : public BusTest {
protected:
    void SetUp() override {
        BusTest::SetUp();
        enter_folder();
        tmpdir.emplace(dir);
    }
    void TearDown() override {
        tmpdir.reset();
        BusTest::TearDown();
    }
    void fresh() override {
        BusTest::fresh();
        console::forget_reasons();
        settings.scsi_id = 4;
        settings.fast_mode = 1;
    }
    void orv7_bus(const std::string& more = "") {
        use_table("adapter 0 emulated bus\ntarget 0:4 orv7\ntarget 0:5 mo 128\nlog 0 bus/commands.log\n" + more);
    }

    // The S-records of `image` from address 0, one after another as the
    // download reads them.
    Ended store_all(const std::vector<uint8_t>& image) {
        return end_of([&] {
            for (std::size_t at = 0; at < image.size(); at += 16) {
                const std::string line = s1_record(uint32_t(at), image.data() + at);
                const image::SrecRecord record = image::examine_record(engine(), line.c_str(), line.size());
                engine().store_record(record);
            }
        });
    }

    // The logged commands of one opcode.
    std::vector<Sent> logged(uint8_t opcode) {
        std::vector<Sent> out;
        for (const std::string& line : log_lines()) {
            std::istringstream in(line);
            std::string target, cdb;
            in >> target >> cdb;
            if (hex_field(cdb, 0, 1) != opcode) continue;
            if (opcode == 0x3B) out.push_back({opcode, unsigned(hex_field(cdb, 2, 1)), uint32_t(hex_field(cdb, 3, 3)),
                                               uint32_t(hex_field(cdb, 6, 3))});
            else if (opcode == 0x28) out.push_back({opcode, 0, uint32_t(hex_field(cdb, 2, 4)), uint32_t(hex_field(cdb, 7, 2))});
            else out.push_back({opcode, 0, uint32_t(hex_field(cdb, 3, 3)), uint32_t(hex_field(cdb, 6, 3))});
        }
        return out;
    }

    std::string memory_file(std::size_t n) {
        const std::string all = read_text(dir / "bus/orv7-4.mem");
        return all.substr(0, n);
    }

    std::optional<TemporaryFolderEnv> tmpdir;
};

Sent write_buffer(uint32_t offset, uint32_t length, unsigned id = 0x20) { return {0x3B, id, offset, length}; }
const Sent commit = write_buffer(0, 0, 0);

// The blocks go out a step at a time; the record that reaches the image's
// end sends what is staged, however short, and then the commit.
TEST_F(TransferTest, BlocksUpToTheImagesEndThenTheCommit) {
    struct Case {
        uint32_t rom_size;
        uint16_t step;
        std::vector<Sent> sent;
        uint16_t fill = 0;   // the /Z pattern
        uint8_t fill_byte = 0xFF;
    };
    const Case cases[] = {
        {0x200, 256, {write_buffer(0, 0x100), write_buffer(0x100, 0x100), commit}},
        {0x120, 256, {write_buffer(0, 0x100), write_buffer(0x100, 0x20), commit}, 3, 0xA5},
        {0x110, 512, {write_buffer(0, 0x110), commit}, 2, 0x5A},
        {0x50, 256, {write_buffer(0, 0x50), commit}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("rom_size " + std::to_string(c.rom_size) + " step " + std::to_string(c.step));
        fresh();
        fs::remove(dir / "bus/commands.log");
        fs::remove(dir / "bus/orv7-4.mem");
        orv7_bus();
        settings.rom_size = c.rom_size;
        settings.step_size = c.step;
        settings.fill_byte = c.fill;
        const std::vector<uint8_t> image = download_image(c.rom_size);
        ASSERT_EQ(panel().mode().no_odc_checksum, 0);
        const Ended e = store_all(image);
        ASSERT_FALSE(e.ended) << screen();
        EXPECT_EQ(logged(0x3B), c.sent);
        // A block sent: the writers put no ODC checksum of their own.
        EXPECT_EQ(panel().mode().no_odc_checksum, 1);
        // After each block the staging buffer's second block holds the fill.
        const auto& staging = records().staging_buffer;
        EXPECT_EQ(std::vector<uint8_t>(staging.begin() + c.step, staging.begin() + 2 * c.step),
                  std::vector<uint8_t>(c.step, c.fill_byte));
        // The device saved everything past the header.
        EXPECT_EQ(memory_file(c.rom_size - 64), std::string(image.begin() + 64, image.end()));
    }
}

// A header and image whose words do not sum to 0 end the run before the
// commit: the device never saves a bad image.
TEST_F(TransferTest, ImageThatDoesNotSumToZeroIsNeverCommitted) {
    for (const uint16_t sum : {0x0001, 0x0100, 0x8000, 0xFFFF}) {
        SCOPED_TRACE(sum);
        fresh();
        fs::remove(dir / "bus/commands.log");
        orv7_bus();
        settings.rom_size = 0x120;
        settings.step_size = 256;
        names.input_names[0] = "fw.S28";
        const Ended e = store_all(download_image(0x120, sum));
        EXPECT_EQ(e.message, console::msg_transfer_sum_abnormal);
        EXPECT_EQ(logged(0x3B), (std::vector<Sent>{write_buffer(0, 0x100), write_buffer(0x100, 0x20)}));
        char text[32];
        std::snprintf(text, sizeof text, "sum to 0x%04X, not 0", unsigned(sum));
        EXPECT_NE(console::first_reason().find(text), std::string::npos) << console::first_reason();
    }
}

// The vector load ends at the vector area's end (0x4000), whatever the
// image size, and its sum is not the download's.
TEST_F(TransferTest, VectorLoadCommitsAtTheVectorAreasEnd) {
    for (const uint32_t records_to : {0x4000u, 0x3FF0u}) {
        SCOPED_TRACE(records_to);
        fresh();
        fs::remove(dir / "bus/commands.log");
        orv7_bus();
        settings.job_type = state::job_vector_load;
        settings.rom_size = 0x80000;
        settings.step_size = 0x1000;
        std::vector<uint8_t> image = download_image(records_to, 1);
        const Ended e = store_all(image);
        ASSERT_FALSE(e.ended) << screen();
        const std::vector<Sent> sent = logged(0x3B);
        if (records_to == 0x4000) {
            ASSERT_EQ(sent.size(), 5u);
            EXPECT_EQ(sent[3], write_buffer(0x3000, 0x1000));
            EXPECT_EQ(sent[4], commit);
        } else {
            // The last block is still being gathered: nothing of it sent, no commit.
            ASSERT_EQ(sent.size(), 3u);
            EXPECT_EQ(sent[2], write_buffer(0x2000, 0x1000));
        }
    }
}

// A WRITE BUFFER that fails is tried again up to the attempts given; the
// last failure ends the run with the caller's tag; without a device the
// result is taken as done.
TEST_F(TransferTest, WriteBufferRetriesThenEnds) {
    struct Case {
        const char* name;
        std::string faults;
        int attempts;
        uint16_t no_device;
        int message;          // -1: it returned
        uint32_t retries;
        std::size_t commands;
    };
    const Case cases[] = {
        {"passes at once", "", 5, 0, -1, 0, 1},
        {"passes on the third", "fault 0:4 0x3b 1 sense=70000600000000000000000029\nfault 0:4 0x3b 2 status=2\n", 5, 0, -1, 2, 3},
        {"one attempt", "fault 0:4 0x3b 1 status=2\n", 1, 0, console::msg_scsi_command_error, 0, 1},
        {"every attempt fails", "fault 0:4 0x3b * sense=70000600000000000000000029\n", 5, 0, console::msg_scsi_command_error, 4, 5},
        {"no device", "fault 0:4 0x3b * status=2\n", 1, 1, -1, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        fs::remove(dir / "bus/commands.log");
        orv7_bus(c.faults);
        settings.no_device = c.no_device;
        const Ended e = end_of([&] { engine().write_buffer_or_end(0x20, 0x40, 0x100, "[test]", c.attempts); });
        EXPECT_EQ(e.message, c.message);
        EXPECT_EQ(records().retries.count, c.retries);
        EXPECT_EQ(records().retries.first_sense.empty(), c.retries == 0);
        EXPECT_EQ(logged(0x3B), std::vector<Sent>(c.commands, write_buffer(0x40, 0x100)));
        if (c.message >= 0) {
            EXPECT_NE(screen().find("[test] SCSI command error."), std::string::npos);
        }
    }
}

// The staging buffer's copy is checked against its bounds; its fill takes
// the pattern's byte and stops at the buffer's end.
TEST_F(TransferTest, StagingCopyAndFill) {
    const std::array<int, 12> pattern_bytes = {0xFF, 0x00, 0x5A, 0xA5, 0x69, 0x96, 0xC3, 0x3C, 0xE1, 0x1E, -1, -1};
    for (uint16_t p = 0; p < pattern_bytes.size(); ++p) EXPECT_EQ(image::fill_pattern_byte(p), pattern_bytes[p]) << p;
    EXPECT_EQ(image::fill_pattern_byte(0x5A), -1);

    auto& staging = records().staging_buffer;
    for (std::size_t i = 0; i < 16; ++i) staging[i] = uint8_t(i + 1);
    ASSERT_FALSE(end_of([&] { engine().memory_copy(0, 8, 4); }).ended);
    EXPECT_EQ(std::vector<uint8_t>(staging.begin(), staging.begin() + 16),
              (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 13, 14, 15, 16}));

    const uint32_t size = state::staging_buffer_size;
    for (const auto& [source, destination] : {std::pair{size - 8, 0u}, std::pair{0u, size - 8}}) {
        const Ended e = end_of([&] { engine().memory_copy(source, destination, 16); });
        EXPECT_EQ(e.message, console::msg_abnormal_data_picked_up);
    }
    EXPECT_NE(screen().find("[memory_copy]"), std::string::npos);

    staging.fill(0x11);
    engine().fill_image(size - 4, size + 100, 3);
    EXPECT_EQ(staging[size - 5], 0x11);
    EXPECT_EQ(staging[size - 4], 0xA5);
    EXPECT_EQ(staging[size - 1], 0xA5);
    engine().fill_image(0, 16, 10);   // selects no pattern: nothing is filled
    EXPECT_EQ(staging[0], 0x11);
}

class VerifyTest : public TransferTest {
protected:
    // A download of `rom_size` bytes under --verify, up to its commit.
    void download(uint32_t rom_size) {
        settings.rom_size = rom_size;
        settings.step_size = 256;
        records().verification.wanted = true;
        ASSERT_FALSE(end_of([&] { image::start_sent_copy(records().verification, "[down_load]"); }).ended);
        ASSERT_FALSE(store_all(download_image(rom_size)).ended) << screen();
    }
    Ended verify_memory() {
        return end_of([&] { jobs::verify_memory(engine(), "[down_load]"); });
    }
};

Sent memory_read(uint32_t address, uint32_t length) { return {0xF1, 0, address, length}; }

// The read-back covers every byte past the header a step at a time, the
// last piece as short as the image leaves it.
TEST_F(VerifyTest, MemoryIsReadBackPastTheHeaderAStepAtATime) {
    struct Case {
        uint32_t rom_size;
        std::vector<Sent> reads;
    };
    const Case cases[] = {
        {0x200, {memory_read(0, 0x100), memory_read(0x100, 0xC0)}},
        {0x120, {memory_read(0, 0xE0)}},
        {0x150, {memory_read(0, 0x100), memory_read(0x100, 0x10)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rom_size);
        fresh();
        fs::remove(dir / "bus/commands.log");
        fs::remove(dir / "bus/orv7-4.mem");
        orv7_bus();
        download(c.rom_size);
        const Ended e = verify_memory();
        EXPECT_FALSE(e.ended) << screen() << console::first_reason();
        EXPECT_EQ(logged(0xF1), c.reads);
        EXPECT_EQ(records().verification.outcome, state::VerifyOutcome::passed);
    }
}

// A device that stores other bytes than it was sent: code 29, and the
// reason names how many differ and the first by its image address.
TEST_F(VerifyTest, BytesTheDeviceChangedEndWithCode29) {
    struct Case {
        std::string faults;
        std::string reason;
    };
    const Case cases[] = {
        {"fault 0:4 corrupt 0x10\n",
         "verify failed: 1 byte read back differs from the firmware sent; the first at image address 0x00008010 "
         "(device memory 0x000010)"},
        {"fault 0:4 corrupt 0x1BF\nfault 0:4 corrupt 0x105\n",
         "verify failed: 2 bytes read back differ from the firmware sent; the first at image address 0x00008105 "
         "(device memory 0x000105)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults);
        fresh();
        fs::remove(dir / "bus/orv7-4.mem");
        orv7_bus(c.faults);
        download(0x200);
        const Ended e = verify_memory();
        EXPECT_EQ(e.message, console::msg_abnormal_data_picked_up);
        EXPECT_EQ(console::first_reason(), c.reason);
        EXPECT_EQ(records().verification.outcome, state::VerifyOutcome::failed);
        EXPECT_NE(screen().find("[down_load] Abnormal data is picked up."), std::string::npos) << screen();
    }
}

TEST_F(VerifyTest, ReadBackThatFailsOrHasNothingToReadEnds) {
    orv7_bus("fault 0:4 0xf1 2 status=2\n");
    download(0x200);
    EXPECT_EQ(verify_memory().message, console::msg_scsi_command_error);
    EXPECT_EQ(logged(0xF1).size(), 2u);

    // Only the header went through the buffer: nothing is proven.
    fresh();
    orv7_bus();
    records().verification.wanted = true;
    image::start_sent_copy(records().verification, "[down_load]");
    const std::vector<uint8_t> header = download_image(64);
    std::copy(header.begin(), header.end(), image_buffer.begin());
    ASSERT_FALSE(end_of([&] { engine().write_buffer_or_end(0x20, 0, 64, "[down_load]"); }).ended);
    EXPECT_EQ(verify_memory().message, console::msg_abnormal_data_picked_up);
    EXPECT_NE(console::first_reason().find("nothing to read back"), std::string::npos) << console::first_reason();
}

// Without --verify the read-back sends nothing, and the vector area is
// refused only under it.
TEST_F(VerifyTest, WithoutVerifyNothingIsReadBack) {
    orv7_bus();
    settings.rom_size = 0x200;
    settings.step_size = 256;
    ASSERT_FALSE(store_all(download_image(0x200)).ended);
    EXPECT_FALSE(verify_memory().ended);
    EXPECT_FALSE(end_of([&] { jobs::verify_areas(engine(), jobs::media_table[0], 1024, "[disk_write]"); }).ended);
    EXPECT_TRUE(logged(0xF1).empty());
    EXPECT_TRUE(logged(0x28).empty());
    EXPECT_EQ(records().verification.outcome, state::VerifyOutcome::off);

    EXPECT_FALSE(end_of([&] { jobs::refuse_to_verify_vector_area(records().verification, "[vect_load]"); }).ended);
    records().verification.wanted = true;
    const Ended e = end_of([&] { jobs::refuse_to_verify_vector_area(records().verification, "[vect_load]"); });
    EXPECT_EQ(e.message, console::msg_option_abnormal);
}

// The disk write's read-back: every area, in pieces, by its LBAs; a byte the
// medium changed is named by its area, image offset and LBA.
TEST_F(VerifyTest, AreasAreReadBackInPiecesAndADifferenceIsNamed) {
    const jobs::Medium& medium = jobs::media_table[0];   // 128 MB, 512-byte blocks
    const uint32_t length = 1536;
    for (const bool corrupt : {false, true}) {
        SCOPED_TRACE(corrupt ? "a changed byte" : "as written");
        fresh();
        // Medium byte offsets: 0x200 into area 3's image.
        const uint64_t at = uint64_t(medium.area_start[2]) * 512 + 0x205;
        fs::remove(dir / "bus/commands.log");
        fs::remove(dir / "bus/mo-5.img");
        orv7_bus(corrupt ? "fault 0:5 corrupt " + std::to_string(at) + "\n" : "");
        settings.scsi_id = 5;
        records().verification.wanted = true;
        image::start_sent_copy(records().verification, "[disk_write]");
        std::vector<uint8_t> image(length);
        for (std::size_t i = 0; i < length; ++i) image[i] = uint8_t(i * 13 + 1);
        for (uint32_t start : medium.area_start) {
            std::copy(image.begin(), image.end(), image_buffer.begin());
            ASSERT_EQ(scsi::write10(aspi, 5, start, length / 512, 512), 0);
        }
        image::keep_sent(records().verification, 0, image.data(), length, "[disk_write]");
        fs::resize_file(dir / "bus/commands.log", 0);

        const Ended e = end_of([&] { jobs::verify_areas(engine(), medium, 1024, "[disk_write]"); });
        std::vector<Sent> want;
        for (uint32_t start : medium.area_start) {
            want.push_back({0x28, 0, start, 2});
            want.push_back({0x28, 0, start + 2, 1});
        }
        EXPECT_EQ(logged(0x28), want);
        if (!corrupt) {
            EXPECT_FALSE(e.ended) << console::first_reason();
            EXPECT_EQ(records().verification.outcome, state::VerifyOutcome::passed);
            continue;
        }
        EXPECT_EQ(e.message, console::msg_abnormal_data_picked_up);
        EXPECT_EQ(console::first_reason(),
                  "verify failed: 1 byte read back differs from the image written; the first in area 3 at image "
                  "offset 0x000205 (LBA " + std::to_string(medium.area_start[2] + 1) + ")");
    }
}

}  // namespace
}  // namespace orv7::test
