// The test image maker (orv7-mkimage): its upload images are laid out as the
// program's own upload writes them, and its words are never taken for a file.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "emulated_bus.h"
#include "transfer_fixture.h"

namespace orv7::test {
namespace {

constexpr std::size_t firmware_length = 0x78000;   // vector 0x8000 to rom 0x80000
constexpr std::size_t stamp_offset = 0x60000 - 0x8000 - 16;   // below the default ODC address

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A device whose memory holds the tool's upload image gives it back through
// /U /FB as the tool wrote it, but for what the upload makes afresh: the date
// (header and stamp), the time in the stamp and the two fix words.
TEST(ImageTool, UploadImageIsLaidOutAsTheUploadWritesIt) {
    Sandbox sb;
    sb.write_table(orv7_table());
    make_image(sb, "tool.BIN", "--upload --seed 4");
    make_image(sb, "tool.S28", "--upload --seed 4 --format s2");
    const std::string tool = sb.read("tool.BIN");
    ASSERT_EQ(tool.size(), 64 + firmware_length);
    const std::string image = tool.substr(64);
    EXPECT_EQ(words(image, 0, stamp_offset + 16) & 0xFFFF, 0u) << "ODC part";
    EXPECT_EQ(words(image) & 0xFFFF, 0u) << "whole image, header excluded";

    sb.write("bus/orv7-4.mem", image);
    const RunResult up = sb.run({"up.S28", "up.BIN", "/U", "/NAB", "/FB", "/ID=4"});
    ASSERT_EQ(up.status, 0) << ScreenGrid(up.out).dump();
    const std::string bin = sb.read("up.BIN");
    ASSERT_EQ(bin.size(), tool.size());

    // The header: revision "UPAB", the same fields; only the date differs.
    EXPECT_EQ(tool.substr(22, 4), "UPAB");
    EXPECT_EQ(bin.substr(0, 8), tool.substr(0, 8));
    EXPECT_EQ(bin.substr(18, 46), tool.substr(18, 46));
    // The image: the stamp's date and time and the fix words are the upload's.
    const std::size_t odc_fix = stamp_offset + 14, total_fix = firmware_length - 2;
    EXPECT_EQ(bin.substr(64 + stamp_offset + 7, 7), image.substr(stamp_offset + 7, 7)) << "stamp: id, OEM, UP A";
    for (std::size_t i = 0; i < image.size(); ++i) {
        if ((i >= stamp_offset && i < stamp_offset + 7) || i == odc_fix || i == odc_fix + 1 || i >= total_fix)
            continue;
        ASSERT_EQ(bin[64 + i], image[i]) << "image offset " << std::hex << i;
    }

    // The S-records: the same rows, but the two that hold what the upload
    // made afresh (the stamp row and the last one), and the closing record.
    const std::vector<std::string> ours = lines_of(sb.read("tool.S28"));
    const std::vector<std::string> theirs = lines_of(sb.read("up.S28"));
    ASSERT_EQ(ours.size(), firmware_length / 16 + 1);
    ASSERT_EQ(ours.size(), theirs.size());
    for (std::size_t row = 0; row < ours.size(); ++row) {
        if (row == stamp_offset / 16 || row == firmware_length / 16 - 1) continue;
        ASSERT_EQ(ours[row], theirs[row]) << "row " << row;
    }
}

// --help and -h give the usage; any other word beginning with "-" where the
// output's name belongs is refused, and no file is made of it.
TEST(ImageTool, OptionWordsAreNeverTakenForTheOutput) {
    struct Case {
        const char* word;
        int status;
        const char* text;   // on standard output for status 0, else on standard error
    };
    const Case cases[] = {
        {"--help", 0, "usage: orv7-mkimage OUT"},
        {"-h", 0, "usage: orv7-mkimage OUT"},
        {"-n", 2, "orv7-mkimage: -n: not a file name"},
        {"--rom", 2, "orv7-mkimage: --rom: not a file name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        Sandbox sb;
        const RunResult r = sb.run_script(std::string("'" ORV7_MKIMAGE_PATH "' ") + c.word + " --seed 2");
        EXPECT_EQ(r.status, c.status) << r.err;
        const std::string& said = c.status == 0 ? r.out : r.err;
        const std::string& quiet = c.status == 0 ? r.err : r.out;
        EXPECT_EQ(said.rfind(c.text, 0), 0u) << said;
        EXPECT_EQ(quiet, "");
        EXPECT_FALSE(sb.exists(c.word));
    }
}

// After OUT: an unknown option, a value that is not wholly a number, a
// second name or a missing value is refused with the reason and the usage,
// and OUT is not written.
TEST(ImageTool, WordsAfterTheOutputAreCheckedWhole) {
    struct Case {
        const char* words;
        const char* reason;
    };
    const Case cases[] = {
        {"--bogus", "orv7-mkimage: --bogus: unknown option\n"},
        {"-x", "orv7-mkimage: -x: unknown option\n"},
        {"--rom 0x8k", "orv7-mkimage: --rom 0x8k: not a number"},
        {"--seed ''", "orv7-mkimage: --seed : not a number"},
        {"--seed -1", "orv7-mkimage: --seed -1: not a number"},
        {"--rom 0x100000000", "orv7-mkimage: --rom 0x100000000: not a number"},
        {"--odc", "orv7-mkimage: --odc needs a value after it\n"},
        {"other.bin", "orv7-mkimage: other.bin: a second file name"},
        {"--format s4", "orv7-mkimage: --format s4: bin, s1, s2 or s3\n"},
        {"--vector 0x8008", "orv7-mkimage: the image from --vector to --rom must be"},
        {"--rom 0x2000000", "orv7-mkimage: the image from --vector to --rom is over 16 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        Sandbox sb;
        const RunResult r = sb.run_script(std::string("'" ORV7_MKIMAGE_PATH "' out.bin ") + c.words);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.err.rfind(c.reason, 0), 0u) << r.err;
        EXPECT_NE(r.err.find("usage: orv7-mkimage OUT"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(sb.exists("out.bin"));
        EXPECT_FALSE(sb.exists("other.bin"));
    }
    // The same words, well formed, make the file.
    Sandbox sb;
    const RunResult r = sb.run_script(std::string("'" ORV7_MKIMAGE_PATH "' out.bin --rom 0x10000 --seed 017 --format s2"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(sb.exists("out.bin"));
}

}  // namespace
}  // namespace orv7::test
