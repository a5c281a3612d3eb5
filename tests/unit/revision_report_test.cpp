/*
 * Runs header::disp_rev through report() and checks what it leaves behind: text and colours on the
 * captured screen, the plain output, the 64-byte download header, the sums and the revision file.
 * A test fills settings, names and records, calls report(), then reads the screen or the records
 * back. These records outlive a call, and part of the header is completed after it has been shown,
 * so several tests report twice and compare the two results. On the screen the title stands at row
 * 4 and item n at row n + 4, all from column 23.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>

#include "console/banners.h"
#include "console/messages.h"
#include "platform/screen.h"
#include "state/records.h"
#include "state/settings.h"
#include "header/download_header.h"
#include "header/revision_report.h"
#include "image/writers.h"
#include "job_test_fixture.h"

namespace orv7::test {
namespace {

// Masks to the low 16 bits, as the report shows its check sums, so the result is four digits and
// fits the buffer: 0x11111 gives "1111".
std::string hex4(uint32_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", unsigned(value & 0xFFFF));
    return text;
}

class RevisionReport : public ScratchProgram {
protected:
    void set_date_and_time() {
        const char date[] = "1996.02.19";
        const char time[] = "09:05:07";
        // std::end of a char array lies past its terminating NUL, so the NUL is copied too (11
        // bytes here, 9 for the time) and ends the text in the record.
        std::copy(std::begin(date), std::end(date), records().clock.date_text.begin());
        std::copy(std::begin(time), std::end(time), records().clock.time_text.begin());
    }
    // The tests expect -1 when disp_rev returns normally; a run that ends inside the call gives
    // its exit code instead, such as 1 for a revision file that cannot be opened.
    int report() {
        return status_of([&] { header::disp_rev(records(), 0); });
    }
    // The colour set last before the cursor went to (column, row).
    std::string colour_before(int column, int row) {
        const std::string s = screen();
        char seq[16];
        // The terminal sequence takes the row first, so (23, 4) becomes ESC[04;23H, the reverse of
        // the parameter order.
        std::snprintf(seq, sizeof seq, "\x1b[%02d;%02dH", row, column);
        // Starts at the last move to this place, so after several reports the latest drawing is
        // the one examined.
        std::size_t at = s.rfind(seq);
        while (at != std::string::npos && at > 0) {
            // Steps back one escape sequence at a time. The search starts at at - 1 so that it
            // cannot find the same sequence again, and the loop's at > 0 test keeps that
            // subtraction from wrapping.
            at = s.rfind("\x1b[", at - 1);
            if (at == std::string::npos) break;
            std::size_t end = at + 2;
            while (end < s.size() && (std::isdigit(static_cast<unsigned char>(s[end])) || s[end] == ';')) ++end;
            // A sequence ending in 'm' sets a colour and is returned whole, such as ESC[33m; one
            // with another ending, such as a cursor move, is passed over.
            if (end < s.size() && s[end] == 'm') return s.substr(at, end + 1 - at);
        }
        // Reached when the place was never drawn or no colour was set before it.
        return "none";
    }
};

TEST_F(RevisionReport, SixteenLinesOfAnUpload) {
    settings.job_type = state::job_upload;
    settings.oem_code = 0x5A;
    set_date_and_time();
    names.output_names[0] = "out.S28";
    // In order: vector, ODC, ODD, total, image and the ODC fix. The first has five digits on
    // purpose: item 12 must show 1111, the low 16 bits.
    records().sums = {0x11111, 0x2222, 0x3333, 0x4444, 0x5555, 0x6666};

    ASSERT_EQ(report(), -1);
    const char* expected[16] = {
        "DOWNLOAD1996.02.19 5A/",
        " 1. Firmware revision [ () ]\n",
        " 2. Update day        [ 1996.02.19 ]\n",
        " 3. Update time       [ 09:05:07 ]\n",
        " 4. Code ID           [ 20 ]\n",
        " 5. OEM user code     [ 5A ]\n",
        " 6. Micro address     [ 0040 ]\n",
        " 7. Micro length      [ 078000 ]\n",
        " 8. Input  filename   [ ORV-7 [ASPI] ]\n",
        " 9. Output filename   [ out.S28 ]\n",
        "10. SUM    filename   [ ORV7.S00 ]\n",
        "11. Header Check SUM  [ 0000 ]\n",
        "12. Vector Check SUM  [ 1111 ]\n",
        "13. ODC    Check SUM  [ 2222(6666) ]\n",
        "14. ODD    Check SUM  [ 3333 ]\n",
        "15. Total  Check SUM  [ 4444(5555) ]\n",
    };
    // Row 4 is the title, expected[0]; row 19 is item 15, expected[15].
    for (int row = 4; row <= 19; ++row) EXPECT_EQ(last_text_at(23, row), expected[row - 4]) << "row " << row;
    EXPECT_EQ(colour_before(23, 4), "\x1b[33m");    // yellow
    EXPECT_EQ(colour_before(23, 11), "\x1b[36m");   // cyan
    EXPECT_EQ(colour_before(23, 14), "\x1b[35m");   // magenta
    EXPECT_EQ(colour_before(23, 19), "\x1b[31m");   // red

    // The report's header: bytes 18 and 26-30 completed after it was shown.
    std::string h = "DOWNLOAD1996.02.19 5A/";
    h += std::string(4, '\0');
    // The explicit length is needed because the first byte is NUL. Bytes 26-27 hold the micro
    // address 0x0040 and bytes 28-30 the length 0x078000, high byte first.
    h += std::string("\x00\x40\x07\x80\x00", 5);
    h += " M7406           " + std::string(16, ' ');
    ASSERT_EQ(h.size(), 64u);
    EXPECT_EQ(std::string(records().header.download_header.begin(), records().header.download_header.end()), h);

    // From the second report on, item 11 shows the header's sum.
    const uint32_t sum = words(reinterpret_cast<const uint8_t*>(h.data()), 64);
    EXPECT_EQ(records().header.header_sum & 0xFFFF, sum & 0xFFFF);
    ASSERT_EQ(report(), -1);
    char line[64];
    std::snprintf(line, sizeof line, "11. Header Check SUM  [ %04X ]\n", sum & 0xFFFF);
    EXPECT_EQ(last_text_at(23, 15), line);
}

// Plain output: the sixteen items as lines, once per run, from the latest
// report, just before the end line.
TEST_F(RevisionReport, PlainOutputWritesTheLatestReportOnceBeforeTheEndLine) {
    platform::screen().set_mode(platform::OutputMode::plain);
    settings.job_type = state::job_upload;
    set_date_and_time();
    names.output_names[0] = "out.S28";
    records().sums = {0x11111, 0x2222, 0x3333, 0x4444, 0x5555, 0x6666};
    ASSERT_EQ(report(), -1);
    // Changed between the two reports so that the output tells them apart: 4545 must appear, not
    // 4444.
    records().sums.total_sum = 0x4545;
    ASSERT_EQ(report(), -1);
    EXPECT_EQ(screen(), "") << "nothing until the end";
    ASSERT_EQ(status_of([&] { console::exit_message(console::msg_normal_end, ""); }), 0);
    // Built after the run has ended, because the header sum is read from the records and is formed
    // during the first report.
    const std::string expected =
        "DOWNLOAD1996.02.19 00/\n"
        " 1. Firmware revision [ () ]\n"
        " 2. Update day        [ 1996.02.19 ]\n"
        " 3. Update time       [ 09:05:07 ]\n"
        " 4. Code ID           [ 20 ]\n"
        " 5. OEM user code     [ 00 ]\n"
        " 6. Micro address     [ 0040 ]\n"
        " 7. Micro length      [ 078000 ]\n"
        " 8. Input  filename   [ ORV-7 [ASPI] ]\n"
        " 9. Output filename   [ out.S28 ]\n"
        "10. SUM    filename   [ ORV7.S00 ]\n"
        "11. Header Check SUM  [ " + hex4(records().header.header_sum) + " ]\n"
        "12. Vector Check SUM  [ 1111 ]\n"
        "13. ODC    Check SUM  [ 2222(6666) ]\n"
        "14. ODD    Check SUM  [ 3333 ]\n"
        "15. Total  Check SUM  [ 4545(" + hex4(records().sums.image_sum) + ") ]\n"   // restarted from the header
        "(\x81\x9B) Normal end.\n";
    EXPECT_EQ(screen(), expected);
}

TEST_F(RevisionReport, ItemsEightToTenByJob) {
    struct Case {
        uint16_t job, no_srec_output;
        const char *row4, *input, *output, *sum_file;
    };
    // The output shown is the file the job writes: the binary one when no
    // S-records are written (the disk read never writes them).
    const Case cases[] = {
        {state::job_download, 1, "DOWNLOAD", "fw.bin", "ORV-7 [ASPI]", ""},
        {state::job_vector_load, 1, "DOWNLOAD", "fw.bin", "ORV-7 [ASPI]", ""},
        {state::job_upload, 0, "DOWNLOAD1996.02.19 00/", "ORV-7 [ASPI]", "up.S28", "ORV7.S00"},
        {state::job_upload, 1, "DOWNLOAD1996.02.19 00/", "ORV-7 [ASPI]", "up.BIN", "ORV7.S00"},
        {state::job_disk_write, 1, "DOWNLOAD", "fw.bin", "MO   [ASPI]", "ORV7.S00"},
        {state::job_disk_read, 1, "DOWNLOAD1996.02.19 00/", "MO   [ASPI]", "up.BIN", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.job);
        // Without a fresh start the date of an upload case would still be in the header when the
        // disk write case expects a bare "DOWNLOAD".
        fresh();
        settings.job_type = c.job;
        // Only upload and disk read take the date and time.
        if (c.job == state::job_upload || c.job == state::job_disk_read) set_date_and_time();
        names.input_names[0] = "fw.bin";
        names.output_names[0] = "up.S28";
        names.output_names[1] = "up.BIN";
        settings.no_srec_output = c.no_srec_output;
        ASSERT_EQ(report(), -1);
        EXPECT_EQ(last_text_at(23, 4), c.row4);
        EXPECT_EQ(last_text_at(23, 12), std::string(" 8. Input  filename   [ ") + c.input + " ]\n");
        EXPECT_EQ(last_text_at(23, 13), std::string(" 9. Output filename   [ ") + c.output + " ]\n");
        EXPECT_EQ(last_text_at(23, 14), std::string("10. SUM    filename   [ ") + c.sum_file + " ]\n");
        // No date was copied in for this job, so item 2 must show empty brackets.
        if (c.job == 2) {
            EXPECT_EQ(last_text_at(23, 6), " 2. Update day        [  ]\n");
        }
    }
}

TEST_F(RevisionReport, MicroLengthIsRecomputedAndTheHeaderKeepsTheOldOne) {
    settings.rom_size = 0x100000;   // /S8M
    ASSERT_EQ(report(), -1);
    // 0x100000 less 0x8000 is 0xF8000.
    EXPECT_EQ(last_text_at(23, 11), " 7. Micro length      [ 0F8000 ]\n");
    EXPECT_EQ(records().header.micro_length, 0xF8000u);
    // The header bytes are filled before the length is recomputed, so the first report leaves
    // 0x078000 there and the second brings 0x0F8000. Byte 28 alone tells the two apart, since the
    // lower bytes are 80 00 in both.
    EXPECT_EQ(records().header.download_header[28], 0x07);
    EXPECT_EQ(records().header.download_header[29], 0x80);
    ASSERT_EQ(report(), -1);
    EXPECT_EQ(records().header.download_header[28], 0x0F);
    EXPECT_EQ(records().header.download_header[29], 0x80);
    EXPECT_EQ(records().header.download_header[30], 0x00);
}

// The report only shows: it forms the header's sum on its first call and
// leaves the image sum as the blocks made it (it used to restart the image
// sum from the header's, which changed the run's fix word and end check).
TEST_F(RevisionReport, FirstReportFormsTheHeaderSumAndLeavesTheImageSum) {
    records().sums = {0x1111, 0x2222, 0x3333, 0x4444, 0x1234, 0x6666};
    const state::RegionSums before = records().sums;
    ASSERT_EQ(report(), -1);
    EXPECT_EQ(records().sums.image_sum, 0x1234u);
    EXPECT_EQ(records().header.header_sum & 0xFFFF, words(records().header.download_header.data(), 64) & 0xFFFF);
    // Stands for blocks added between two reports: 0x1234 + 0x100 must still be 0x1334 after the
    // second one.
    records().sums.image_sum += 0x100;
    const uint32_t first = records().header.header_sum;
    ASSERT_EQ(report(), -1);
    EXPECT_EQ(records().sums.image_sum, 0x1334u);
    EXPECT_EQ(records().header.header_sum, first);
    EXPECT_EQ(records().sums.vector_sum, before.vector_sum);
    EXPECT_EQ(records().sums.odc_sum, before.odc_sum);
    EXPECT_EQ(records().sums.odd_sum, before.odd_sum);
    EXPECT_EQ(records().sums.total_sum, before.total_sum);
    EXPECT_EQ(records().sums.odc_fix, before.odc_fix);
}

// Appending creates a missing file, empty here since nothing is written, and keeps an existing
// one; opening for plain writing would cut "kept" to nothing.
TEST_F(RevisionReport, RevisionFileIsOpenedForAppendingAndLeftAsItWas) {
    ASSERT_FALSE(std::filesystem::exists("firm_rev.dat"));
    ASSERT_EQ(report(), -1);
    ASSERT_TRUE(std::filesystem::exists("firm_rev.dat"));
    EXPECT_EQ(std::filesystem::file_size("firm_rev.dat"), 0u);

    write_bytes("firm_rev.dat", {'k', 'e', 'p', 't'});
    ASSERT_EQ(report(), -1);
    EXPECT_EQ(read_text("firm_rev.dat"), "kept");
}

TEST_F(RevisionReport, UnopenableRevisionFileEndsWithCode1AndItsName) {
    // Opening for appending can create a file but not its folder, so this name fails.
    names.revision_file_name = "missing/firm_rev.dat";
    EXPECT_EQ(report(), 1);
    EXPECT_NE(screen().find("missing/firm_rev.dat  don't open."), std::string::npos);
    // Row 5 is item 1: the file must be opened before the items are drawn.
    EXPECT_TRUE(texts_at(23, 5).empty()) << "nothing drawn";
}

}  // namespace
}  // namespace orv7::test
