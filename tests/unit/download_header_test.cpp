/*
 * Checks the 64-byte download header against full expected texts. Each test sets the job and its
 * settings, runs read_rev() or make_up_header() through the fixture's run(), and then reads the
 * bytes back from the shared records. Without an input file the header is built from the settings;
 * with one, the bytes of the file go over it, and the first of them must be 'D'. Settings and
 * records have to be filled before run(), since the call reads them.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "console/banners.h"
#include "state/records.h"
#include "console/messages.h"
#include "state/settings.h"
#include "header/download_header.h"
#include "image/transfer.h"
#include "support/files.h"
#include "support/fresh_program.h"

namespace orv7 {
namespace {
using test::Ended;

// The default header with the firmware length 0x78000 in bytes 28-30.
std::string built(std::string_view date, std::string_view oem) {
    std::string h = "DOWNLOAD" + std::string(date) + " " + std::string(oem) + "/0001";
    // The explicit length 5 is needed because the first byte is NUL; without it the string would
    // be empty. The five bytes land at 26-30, after 8 + 10 + 1 + 2 + 5 characters.
    h += std::string("\x00\x40\x07\x80\x00", 5);
    h += " M7406           " + std::string(16, ' ');
    return h;
}

class DownloadHeader : public test::FreshProgram {
protected:
    void SetUp() override {
        FreshProgram::SetUp();
        enter_folder();
    }
    std::array<uint8_t, 64>& download_header() { return records().header.download_header; }
    // Built from iterators, so NUL bytes inside the header stay in the comparison.
    std::string header_text() { return std::string(download_header().begin(), download_header().end()); }

    std::filesystem::path file(const std::string& bytes) {
        // Relative: the program opens no name that begins with "/".
        const std::filesystem::path path = "header.bin";
        test::write_text(path, bytes);
        return path;
    }
};

TEST_F(DownloadHeader, BuiltHeadersOfVectorLoadAndDiskWrite) {
    settings.job_type = state::job_vector_load;
    run([&] { header::read_rev(records(), engine().transfer, panel(), nullptr); });
    EXPECT_EQ(header_text(), built("7777777777", "00"));
    settings.job_type = state::job_disk_write;
    run([&] { header::read_rev(records(), engine().transfer, panel(), nullptr); });
    EXPECT_EQ(header_text(), built("1995.01.01", "00"));
    // Placed at the start of the image buffer, with both counters at 64.
    EXPECT_TRUE(std::equal(download_header().begin(), download_header().end(), image_buffer.begin()));
    EXPECT_EQ(engine().transfer.fill_position, 64u);
    EXPECT_EQ(engine().transfer.stored_count, 64u);
}

TEST_F(DownloadHeader, SettingsGoIntoTheirBytes) {
    settings.job_type = state::job_disk_write;
    // The code becomes two hex digits, 0xA5 giving 'A' and '5' in bytes 19-20, while the buffer id
    // 0x41 goes in as the single character 'A'.
    settings.oem_code = 0xA5;
    settings.buffer_id = 0x41;
    records().header.micro_length = 0x0F8000;
    run([&] { header::read_rev(records(), engine().transfer, panel(), nullptr); });
    EXPECT_EQ(download_header()[18], 'A');
    EXPECT_EQ(download_header()[19], 'A');
    EXPECT_EQ(download_header()[20], '5');
    EXPECT_EQ(download_header()[28], 0x0F);
    EXPECT_EQ(download_header()[29], 0x80);
    EXPECT_EQ(download_header()[30], 0x00);
}

TEST_F(DownloadHeader, DownloadFileIsTakenByteForByte) {
    std::string bytes(64, '\0');
    // Bytes 1-63 run from 0x81 to 0xBF. Byte 18 is 0x92, so a buffer id written over the file's
    // data would show.
    for (int i = 0; i < 64; ++i) bytes[std::size_t(i)] = char(i == 0 ? 'D' : 0x80 + i);
    settings.job_type = state::job_download;
    settings.buffer_id = 0x41;
    platform::InputFile in;
    ASSERT_TRUE(in.open(file(bytes + "rest").string()));
    EXPECT_FALSE(run([&] { header::read_rev(records(), engine().transfer, panel(), &in); }).ended);
    EXPECT_EQ(header_text(), bytes);
    // Reading "rest" next proves that exactly 64 bytes were consumed.
    char next[4] = {};
    EXPECT_EQ(in.read(next, 4), 4);
    EXPECT_EQ(std::string(next, 4), "rest");
}

TEST_F(DownloadHeader, ShortFileKeepsTheBuiltTail) {
    settings.job_type = state::job_download;
    platform::InputFile in;
    ASSERT_TRUE(in.open(file("DX").string()));
    EXPECT_FALSE(run([&] { header::read_rev(records(), engine().transfer, panel(), &in); }).ended);
    // The file's 'D' equals the built one, so 'X' over the 'O' is the one visible change.
    std::string expected = built("1995.01.01", "00");
    expected[1] = 'X';
    EXPECT_EQ(header_text(), expected);
}

TEST_F(DownloadHeader, FirstByteMustBeD) {
    settings.job_type = state::job_download;
    platform::InputFile in;
    ASSERT_TRUE(in.open(file("S0030000FC\r\n").string()));
    Ended e = run([&] { header::read_rev(records(), engine().transfer, panel(), &in); });
    EXPECT_EQ(e.message, console::msg_not_download_file);
    EXPECT_NE(screen().find("[read_rev] This file is not Download file."), std::string::npos);
}

TEST_F(DownloadHeader, UploadHeaderCarriesDateAndRevision) {
    records().clock.date_text = {'1', '9', '9', '6', '.', '0', '2', '.', '1', '9', '\0'};
    struct Case {
        const char* revision;
        const char* bytes22_25;
    };
    // The last two of the four revision characters follow "UP": "ABCD" gives "UPCD", and a blank
    // in third place is kept, as in "UP A".
    for (const Case& c : {Case{"  AB", "UPAB"}, Case{"   A", "UP A"}, Case{"ABCD", "UPCD"}}) {
        std::copy(c.revision, c.revision + 4, settings.firmware_revision.begin());
        run([&] { header::make_up_header(records()); });
        EXPECT_EQ(header_text().substr(0, 26), std::string("DOWNLOAD1996.02.19 00/") + c.bytes22_25);
        EXPECT_EQ(download_header()[27], 0x40);
    }
}



}  // namespace
}  // namespace orv7
