/*
 * Drives the image writers with made-up ROM images and checks the S-record file, the binary file
 * and the running sums they leave. A test adjusts the settings, opens the outputs, feeds 256-byte
 * blocks through the shared staging buffer to the save calls, commits, and reads the files back.
 * Settings have to be in place before the outputs are opened and stay put until the commit,
 * because both steps choose their files by them. Refusals show up as an exit status and a message
 * on the screen instead of files, and the block address then tells where the run stopped.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>

#include "console/banners.h"
#include "state/records.h"
#include "state/settings.h"
#include "header/revision_report.h"
#include "image/transfer.h"
#include "image/writers.h"
#include "job_test_fixture.h"

namespace orv7::test {
namespace {

// The generator is seeded with a fixed number and std::mt19937 has a sequence set by the standard,
// so a failing image comes out the same on the next run. Each draw keeps its low 8 bits.
std::vector<uint8_t> random_image(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t(gen());
    return v;
}

// One decoded line: the digit after the S, the address, and the payload alone. The count and
// checksum bytes are checked by the parser and then dropped, so a closing record has empty data.
struct SrecLine {
    int type;
    uint32_t address;
    std::vector<uint8_t> data;
};

// An S-record reader of the test's own: checks each line's count and
// checksum and its CR LF ending.
std::vector<SrecLine> parse_srec(const std::string& text) {
    std::vector<SrecLine> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = text.find("\r\n", pos);
        EXPECT_NE(end, std::string::npos) << "line without CR LF at " << pos;
        // EXPECT does not stop the function, so the loop has to be left here: npos + 2 would wrap
        // round to 1 and parsing would start again near the beginning of the text.
        if (end == std::string::npos) break;
        const std::string line = text.substr(pos, end - pos);
        pos = end + 2;
        EXPECT_EQ(line[0], 'S');
        std::vector<uint8_t> bytes;
        // Starts at 2 to step over the S and the type digit; from there on two hex digits make a
        // byte. bytes[0] is then the count and bytes.back() the checksum.
        for (std::size_t i = 2; i + 1 < line.size(); i += 2) bytes.push_back(uint8_t(std::stoul(line.substr(i, 2), nullptr, 16)));
        // The count covers address, data and checksum but not itself: a full S1 row has 2 + 16 + 1
        // = 19, written 13 in hex.
        EXPECT_EQ(std::size_t(bytes[0]), bytes.size() - 1) << line;
        unsigned sum = 0;
        for (std::size_t i = 0; i + 1 < bytes.size(); ++i) sum += bytes[i];
        // The checksum is the complement of the low byte of the sum of all bytes before it. In
        // S9030000FC the sum is 03, and its complement is FC.
        EXPECT_EQ(uint8_t(~sum), bytes.back()) << line;
        const int type = line[1] - '0';
        // The type fixes the address width, and a closing record shares that of its data rows: S1
        // with S9 has 2 bytes, S2 with S8 has 3, S3 with S7 has 4.
        const int address_bytes = (type == 1 || type == 9) ? 2 : (type == 2 || type == 8) ? 3 : 4;
        uint32_t address = 0;
        for (int i = 0; i < address_bytes; ++i) address = address << 8 | bytes[std::size_t(1 + i)];
        lines.push_back({type, address,
                         std::vector<uint8_t>(bytes.begin() + 1 + address_bytes, bytes.end() - 1)});
    }
    return lines;
}

// Fixture that holds the outputs for a whole case. Tests that loop over several jobs call fresh()
// again between them, so that sums, settings and half-filled buffers of one job do not reach the
// next.
class Writers : public ScratchProgram {
protected:
    void fresh() override {
        // The base goes first so that the values set below stand. The tests also lean on what it
        // leaves: an image from 0x8000 up to 0x80000, which is 0x78000 bytes, with the ODC part
        // ending at 0x60000.
        ScratchProgram::fresh();
        settings.job_type = state::job_upload;
        settings.fast_mode = 1;
        settings.binary_output = 1;
        settings.skip_below_vector = 1;
        const char date[] = "1996.02.19";
        const char time[] = "09:05:07";
        // std::end of a char array made from a literal lies past its terminating NUL, so the NUL
        // is copied too and the text fields end properly.
        std::copy(std::begin(date), std::end(date), records().clock.date_text.begin());
        std::copy(std::begin(time), std::end(time), records().clock.time_text.begin());
        // Each case starts with both outputs closed, as a job does.
        outputs.srec.discard();
        outputs.binary.discard();
        // Rows or bytes gathered by a case that ended early were not flushed. Unless the counts go
        // back to 0 they would be written at the head of the next case's file.
        outputs.srec_rows.used = 0;
        outputs.binary_bytes.used = 0;
    }

    // A failed ASSERT in here returns from this helper only; the test that called it runs on and
    // fails again at its later checks.
    void open_outputs() {
        if (settings.no_srec_output == 0) {
            ASSERT_TRUE(outputs.srec.create("out.S28"));
        }
        if (settings.binary_output == 1) {
            ASSERT_TRUE(outputs.binary.create("out.BIN"));
        }
    }
    // As a job commits: what the writers gathered goes out first.
    void commit_outputs() {
        image::flush_outputs(outputs);
        if (settings.no_srec_output == 0) {
            ASSERT_TRUE(outputs.srec.commit());
        }
        if (settings.binary_output == 1) {
            ASSERT_TRUE(outputs.binary.commit());
        }
    }

    // The writers' part of an upload or disk read: every whole block from
    // `from` up to rom_size, taken from `image` (indexed from `from`).
    // Returns the exit status, or -1 when the last block was written.
    int write_blocks(const std::vector<uint8_t>& image, uint32_t from) {
        engine().transfer.block_address = from;
        return status_of([&] {
            // save_image moves block_address on, and this loop depends on that to end. The sum is
            // made in 64 bits so that it cannot wrap near the top of the 32-bit range, and a last
            // piece shorter than step_size is not written.
            while (uint64_t(engine().transfer.block_address) + settings.step_size <= settings.rom_size) {
                std::copy_n(image.begin() + (engine().transfer.block_address - from), settings.step_size,
                            records().staging_buffer.begin());
                image::save_image(engine(), outputs);
            }
        });
    }

    // The image must start at vector_address and reach rom_size. Only a run that got through its
    // last block is committed; after a refusal the outputs stay uncommitted, and fresh() discards
    // them.
    int upload_whole(const std::vector<uint8_t>& image) {
        open_outputs();
        const int status = write_blocks(image, settings.vector_address);
        if (status == -1) commit_outputs();
        return status;
    }

    // The outputs a job would hold, open across the writers' calls.
    image::ImageOutputs outputs;
};

TEST_F(Writers, RowsOfEachRecordType) {
    struct Case {
        uint16_t type;
        const char* first_line;
    };
    // The checksums can be followed by hand. For S1 the count 13, the address 80 00 and the data
    // 00 to 0F, which add up to 78, make 10B; the complement of 0B is F4. The longer addresses
    // raise the count by one each, so the checksum drops to F3 and F2.
    const Case cases[] = {
        {1, "S1138000000102030405060708090A0B0C0D0E0FF4\r\n"},
        {2, "S214008000000102030405060708090A0B0C0D0E0FF3\r\n"},
        {3, "S31500008000000102030405060708090A0B0C0D0E0FF2\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        settings.srec_type = c.type;
        settings.binary_output = 0;
        open_outputs();
        for (int i = 0; i < 256; ++i) records().staging_buffer[std::size_t(i)] = uint8_t(i);
        engine().transfer.block_address = 0x8000;
        // Called directly, save_s28 writes just this block's rows. With block_address at 0x8000
        // the block is far from rom_size, so no closing record may follow.
        image::save_s28(engine(), outputs);
        commit_outputs();
        const std::string text = read_text("out.S28");
        const std::size_t line_length = std::strlen(c.first_line);
        ASSERT_EQ(text.size(), 16 * line_length);   // 16 rows, no closing record yet
        EXPECT_EQ(text.substr(0, line_length), c.first_line);
        const auto lines = parse_srec(text);
        ASSERT_EQ(lines.size(), 16u);
        for (std::size_t r = 0; r < lines.size(); ++r) {
            EXPECT_EQ(lines[r].type, c.type);
            EXPECT_EQ(lines[r].address, 0x8000 + 16 * r);
            EXPECT_TRUE(std::equal(lines[r].data.begin(), lines[r].data.end(), records().staging_buffer.begin() + 16 * long(r)));
        }
    }
}

TEST_F(Writers, ClosingRecordFollowsOnlyTheLastBlock) {
    struct Case {
        uint16_t type;
        const char* closing;
    };
    const Case cases[] = {{1, "S9030000FC\r\n"}, {2, "S804000000FB\r\n"}, {3, "S70500000000FA\r\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        settings.srec_type = c.type;
        settings.job_type = state::job_disk_read;
        settings.no_odc_checksum = 1;
        settings.binary_output = 0;
        settings.vector_address = 0x8000;
        // Three blocks, 0x8000 to 0x82FF, are enough to show that the first two bring no closing
        // record.
        settings.rom_size = 0x8300;
        open_outputs();
        ASSERT_EQ(write_blocks(random_image(0x300, 1), 0x8000), -1);
        commit_outputs();
        const std::string text = read_text("out.S28");
        const std::string closing = c.closing;
        ASSERT_GE(text.size(), closing.size());
        EXPECT_EQ(text.substr(text.size() - closing.size()), closing);
        // S is no hex digit, so the closing record's first two characters can turn up only at the
        // start of a line. Finding them first at the very end rules out an earlier one.
        EXPECT_EQ(text.find(closing.substr(0, 2)), text.size() - closing.size()) << "one closing record only";
        const auto lines = parse_srec(text);
        ASSERT_EQ(lines.size(), 3u * 16 + 1);
        // The last data row is number 47: 0x8000 + 47 * 16 = 0x82F0.
        EXPECT_EQ(lines[47].address, 0x82F0u);
    }
}

TEST_F(Writers, DefaultUploadStampsTheOdcPartAndBalancesBothSums) {
    const std::vector<uint8_t> image = random_image(0x78000, 7);
    ASSERT_EQ(upload_whole(image), -1);

    const std::vector<uint8_t> bin = read_bytes("out.BIN");
    ASSERT_EQ(bin.size(), 0x78000u);
    // The stamp ends the ODC part: 0x5FFF0-0x5FFFD, then the ODC fix word.
    const std::size_t stamp = 0x5FFF0 - 0x8000;
    // Date and time are packed two decimal digits to a byte, so 1996.02.19 becomes 19 96 02 19.
    // Then come buffer_id and oem_code, here at the fixture's 0x20 and 0, a zero byte and the
    // four-character mark.
    const uint8_t expected_stamp[14] = {0x19, 0x96, 0x02, 0x19, 0x09, 0x05, 0x07,
                                        0x20, 0x00, 0x00, 'U',  'P',  ' ',  'A'};
    EXPECT_TRUE(std::equal(std::begin(expected_stamp), std::end(expected_stamp), bin.begin() + long(stamp)));
    // 0x58000 is the length of the ODC part, 0x60000 - 0x8000. Sums count 16-bit words, high byte
    // first, and only their low 16 bits have to be 0.
    EXPECT_EQ((words(bin.data(), 0x58000)) & 0xFFFF, 0u) << "ODC part 0x8000-0x5FFFF";
    EXPECT_EQ((words(bin.data(), bin.size())) & 0xFFFF, 0u) << "whole image";
    EXPECT_EQ(records().sums.odc_fix, uint32_t(bin[stamp + 14]) << 8 | bin[stamp + 15]);
    // Everything else is the device's.
    for (std::size_t i = 0; i < bin.size(); ++i) {
        // Left out are the 14 stamp bytes with the ODC fix word behind them, and the image's last
        // two bytes, which hold the fix word for the whole.
        if ((i >= stamp && i < stamp + 16) || i >= bin.size() - 2) continue;
        ASSERT_EQ(bin[i], image[i]) << "offset " << i;
    }

    const auto lines = parse_srec(read_text("out.S28"));
    ASSERT_EQ(lines.size(), 0x78000u / 16 + 1);
    for (std::size_t r = 0; r + 1 < lines.size(); ++r) {
        ASSERT_EQ(lines[r].type, 2);
        ASSERT_EQ(lines[r].address, 0x8000 + 16 * r);
        ASSERT_TRUE(std::equal(lines[r].data.begin(), lines[r].data.end(), bin.begin() + 16 * long(r)));
    }
    EXPECT_EQ(lines.back().type, 8);
    // No block lies below the vector address in this run, which is why the total equals the image
    // sum.
    EXPECT_EQ(records().sums.vector_sum, 0u);
    EXPECT_EQ(records().sums.total_sum, records().sums.image_sum);
    EXPECT_EQ(records().sums.odc_sum + records().sums.odd_sum, records().sums.image_sum);
}

TEST_F(Writers, SwitchesThatLeaveBytesAlone) {
    struct Case {
        const char* name;
        uint16_t no_odc_stamp, no_odc_checksum, no_total_checksum;
        bool stamp_block_keeps_stamp_bytes, stamp_block_keeps_fix, last_block_keeps_fix;
        int status;
    };
    const Case cases[] = {
        {"/RD", 1, 0, 0, true, false, false, -1},
        {"/RC", 0, 1, 0, true, true, false, -1},
        {"/RT", 0, 0, 1, false, false, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        settings.no_odc_stamp = c.no_odc_stamp;
        settings.no_odc_checksum = c.no_odc_checksum;
        settings.no_total_checksum = c.no_total_checksum;
        settings.no_srec_output = 1;
        std::vector<uint8_t> image = random_image(0x78000, 11);
        // An image whose own sum is not 0, so that an unfixed last block shows.
        if ((words(image.data(), image.size()) & 0xFFFF) == 0) image[0] ^= 1;
        open_outputs();
        const int status = write_blocks(image, 0x8000);
        EXPECT_EQ(status, c.status);
        if (status != -1) {
            EXPECT_NE(screen().find("Check sum of transfer data is abnormal."), std::string::npos);
            // The refused job was not committed, so there is no binary file of its own to look at.
            continue;
        }
        commit_outputs();
        const auto bin = read_bytes("out.BIN");
        ASSERT_EQ(bin.size(), image.size());
        const std::size_t stamp = 0x5FFF0 - 0x8000;
        EXPECT_EQ(std::equal(bin.begin() + long(stamp), bin.begin() + long(stamp) + 14, image.begin() + long(stamp)),
                  c.stamp_block_keeps_stamp_bytes);
        EXPECT_EQ(bin[stamp + 14] == image[stamp + 14] && bin[stamp + 15] == image[stamp + 15], c.stamp_block_keeps_fix);
        // The last fix word is worked out over the image as written, so the whole balances even
        // under /RC, where the ODC part is left as it came.
        EXPECT_EQ(words(bin.data(), bin.size()) & 0xFFFF, 0u);
        if (c.no_odc_checksum == 1) {
            EXPECT_EQ(records().sums.odc_fix, 0u);
        }
    }
}

TEST_F(Writers, OdcAddressOffTheBlockGridGetsNoStampAndFailsTheCheck) {
    // Blocks start at multiples of 0x100, so 0x60080 falls in the middle of one and no block ends
    // there to take the stamp.
    settings.odc_address = 0x60080;
    settings.no_srec_output = 1;
    std::vector<uint8_t> image = random_image(0x78000, 3);
    // The random ODC part must not sum to 0 by chance, or the check would pass. image[0] is the
    // high byte of a word, so flipping its lowest bit moves the sum by 256.
    if ((words(image.data(), 0x58080) & 0xFFFF) == 0) image[0] ^= 1;
    open_outputs();
    EXPECT_EQ(write_blocks(image, 0x8000), 1);
    EXPECT_EQ(engine().transfer.block_address, 0x7FF00u) << "ends at the last block";
    EXPECT_EQ(records().sums.odc_fix, 0u);
    EXPECT_NE(screen().find("[save_s28] Check sum of ODC firmware is abnormal."), std::string::npos);
}

TEST_F(Writers, OdcPartEndingWithTheImagePassesBothChecks) {
    // The ODC part is now the whole image, so its fix word and the image's fall on the same last
    // two bytes, and one value has to satisfy both checks.
    settings.odc_address = settings.rom_size;
    const std::vector<uint8_t> image = random_image(0x78000, 5);
    ASSERT_EQ(upload_whole(image), -1);
    const auto bin = read_bytes("out.BIN");
    EXPECT_EQ(words(bin.data(), bin.size()) & 0xFFFF, 0u);
    EXPECT_EQ(bin[bin.size() - 16 + 10], 'U') << "stamp in the last block";
    EXPECT_EQ(records().sums.odc_sum & 0xFFFF, 0u);
    EXPECT_EQ(records().sums.image_sum & 0xFFFF, 0u);
}

TEST_F(Writers, DiskReadIsJudgedButNotFixed) {
    settings.job_type = state::job_disk_read;
    settings.no_srec_output = 1;
    std::vector<uint8_t> image = random_image(0x78000, 9);
    // What an upload produced: ODC part and whole image sum to 0.
    auto balance = [&](std::size_t end) {
        // Takes the present last word out of the sum and stores the negative of the rest, modulo
        // 0x10000. If the rest sums to 0x12345, the fix is 0xDCBB, since 0x2345 + 0xDCBB =
        // 0x10000.
        const uint16_t fix = uint16_t(0u - (words(image.data(), end) - (uint32_t(image[end - 2]) << 8 | image[end - 1])));
        image[end - 2] = uint8_t(fix >> 8);
        image[end - 1] = uint8_t(fix);
    };
    // The ODC part has to be balanced first: its fix word lies inside the whole image and changes
    // that sum, while the second fix word lies beyond the ODC part and leaves it at 0.
    balance(0x58000);
    balance(image.size());
    ASSERT_EQ(upload_whole(image), -1);
    EXPECT_EQ(read_bytes("out.BIN"), image);

    fresh();
    settings.job_type = state::job_disk_read;
    settings.no_srec_output = 1;
    // Offset 0x100 is the high byte of its word, so the sum moves by 0x4000 and cannot stay 0.
    image[0x100] ^= 0x40;   // one bit wrong in the ODC part
    open_outputs();
    EXPECT_EQ(write_blocks(image, 0x8000), 1);
    EXPECT_NE(screen().find("Check sum of ODC firmware is abnormal."), std::string::npos);
}

TEST_F(Writers, RowAddressBeyondTheRecordTypeEndsWithCode4) {
    struct Case {
        uint16_t type;
        uint32_t vector_address, rom_size, stop;
    };
    // Two address bytes reach 0xFFFF and three reach 0xFFFFFF, so each run gets through its
    // earlier blocks and stops at the first one past that limit. block_address still names the
    // refused block.
    const Case cases[] = {{1, 0x8000, 0x80000, 0x10000}, {2, 0xFFFE00, 0x1000400, 0x1000000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        fresh();
        settings.srec_type = c.type;
        settings.vector_address = c.vector_address;
        settings.rom_size = c.rom_size;
        settings.binary_output = 0;
        open_outputs();
        EXPECT_EQ(write_blocks(random_image(c.rom_size - c.vector_address, 2), c.vector_address), 1);
        EXPECT_EQ(engine().transfer.block_address, c.stop);
        EXPECT_NE(screen().find("[save_s28] Address data is abnormal."), std::string::npos);
    }
}

TEST_F(Writers, BlocksBelowTheVectorAddressStayOutOfTheBinaryOnly) {
    settings.job_type = state::job_disk_read;
    settings.no_odc_checksum = 1;
    // The six blocks split into three pairs: 0 and 1 below the vector address, 2 and 3 in the ODC
    // part, 4 and 5 after it.
    settings.vector_address = 0x200;
    settings.odc_address = 0x400;
    settings.rom_size = 0x600;
    // Block k holds the byte k + 1 throughout: its sum is 128 words of that.
    std::vector<uint8_t> image(0x600);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i / 0x100 + 1);
    open_outputs();
    // Starts at address 0 and not through upload_whole, which would begin at vector_address and
    // skip the two blocks in question.
    ASSERT_EQ(write_blocks(image, 0), -1);
    commit_outputs();
    const auto bin = read_bytes("out.BIN");
    EXPECT_EQ(bin, std::vector<uint8_t>(image.begin() + 0x200, image.end()));
    const auto lines = parse_srec(read_text("out.S28"));
    ASSERT_EQ(lines.size(), 0x60u + 1);
    EXPECT_EQ(lines[0].address, 0u);

    // A word made of the same byte b twice is b * 257, and a block has 128 words: block(0) is
    // 32896. The sums are compared in full here, not just their low 16 bits.
    auto block = [](uint32_t k) { return 128 * (k + 1) * 257; };
    EXPECT_EQ(records().sums.vector_sum, block(0) + block(1));
    EXPECT_EQ(records().sums.odc_sum, block(2) + block(3));
    EXPECT_EQ(records().sums.odd_sum, block(4) + block(5));
    EXPECT_EQ(records().sums.image_sum, block(2) + block(3) + block(4) + block(5));
    EXPECT_EQ(records().sums.total_sum, records().sums.vector_sum + records().sums.image_sum);
}

TEST_F(Writers, FailedWritesEndWithCode8AndTheWritersTag) {
    struct Case {
        uint16_t no_srec_output, binary_output;
        const char* tag;
    };
    // Each case turns on just one of the two writers, so the tag in the message has to come from
    // that one.
    const Case cases[] = {{0, 0, "[save_s28] Error occurred in data write."},
                          {1, 1, "[save_bin] Error occurred in data write."}};
    for (const Case& c : cases) {
        fresh();
        settings.no_srec_output = c.no_srec_output;
        settings.binary_output = c.binary_output;
        // No output is open: every write fails.
        engine().transfer.block_address = 0x8000;
        EXPECT_EQ(status_of([&] { image::save_image(engine(), outputs); }), 1);
        EXPECT_NE(screen().find(c.tag), std::string::npos) << c.tag;
    }
}

TEST_F(Writers, StampCarriesDateTimeCodeAndMark) {
    settings.buffer_id = 0x41;
    settings.oem_code = 0xA5;
    // The 0xEE filling shows which bytes put_stamp leaves alone: the one just before the stamp,
    // and the last two, where the fix word goes.
    std::fill(records().staging_buffer.begin(), records().staging_buffer.end(), 0xEE);
    image::put_stamp(records());
    const uint8_t expected[16] = {0x19, 0x96, 0x02, 0x19, 0x09, 0x05, 0x07, 0x41,
                                  0xA5, 0x00, 0x55, 0x50, 0x20, 0x41, 0xEE, 0xEE};
    EXPECT_TRUE(std::equal(std::begin(expected), std::end(expected), records().staging_buffer.begin() + 0xF0));
    EXPECT_EQ(records().staging_buffer[0xEF], 0xEE);
}

TEST_F(Writers, TraceShowsEachRowOnRow22) {
    settings.trace_data = 1;
    settings.no_srec_output = 1;
    settings.binary_output = 0;
    settings.job_type = state::job_download;
    settings.no_odc_checksum = 1;
    for (int i = 0; i < 256; ++i) records().staging_buffer[std::size_t(i)] = uint8_t(i);
    engine().transfer.block_address = 0x8000;
    // The trace takes no outputs, and its lines end in a bare newline, unlike the CR LF of the
    // file. Row 15 starts at 0x8000 + 0xF0.
    image::trace_s28(engine());
    const auto rows = texts_at(2, 22);
    ASSERT_EQ(rows.size(), 16u);
    EXPECT_EQ(rows[0], "S214008000000102030405060708090A0B0C0D0E0FF3\n");
    EXPECT_EQ(rows[15].substr(0, 10), "S2140080F0");
}

// The report only shows (it used to restart the image sum from the header's
// on its first call, and the fix word then balanced the header with the
// later blocks instead of the image): the image written with /TS sums to
// zero as one without it does.
TEST_F(Writers, RevisionReportLeavesTheImageSumToTheBlocks) {
    settings.trace_revision = 1;
    settings.fast_mode = 0;
    const std::vector<uint8_t> image = random_image(0x78000, 13);
    ASSERT_EQ(upload_whole(image), -1);
    const auto bin = read_bytes("out.BIN");
    EXPECT_EQ(words(bin.data(), bin.size()) & 0xFFFF, 0u) << "whole image";
    EXPECT_EQ(words(bin.data(), 0x58000) & 0xFFFF, 0u);
    // A header sum of 0 would prove nothing, as mixing it into the image sum would then change
    // nothing.
    EXPECT_NE(records().header.header_sum, 0u);
    EXPECT_EQ(last_text_at(23, 15), "11. Header Check SUM  [ " + [&] {
        // Room for four hex digits and the NUL; the mask to 16 bits keeps the number within four
        // digits.
        char b[5];
        std::snprintf(b, sizeof b, "%04X", unsigned(records().header.header_sum & 0xFFFF));
        return std::string(b);
    }() + " ]\n");
    EXPECT_EQ(last_text_at(62, 17), "(writing)");
}

}  // namespace
}  // namespace orv7::test
