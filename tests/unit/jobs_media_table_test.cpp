/*
 * Checks how a medium is recognised from the READ CAPACITY answer left in the image buffer. The
 * fixture resets the run and writes the eight answer bytes; detect_medium then returns the
 * matching entry, or null, and leaves its number in the records. Each detection needs its own
 * capacity call first, so that nothing carries over from the one before.
 */
#include <gtest/gtest.h>

#include "jobs/media_table.h"
#include "state/records.h"
#include "support/test_run.h"

namespace orv7::test {
namespace {

class MediaTable : public ::testing::Test, protected TestRun {
protected:
    // A fresh run whose image buffer holds READ CAPACITY data: last block
    // address and block length, big-endian.
    void capacity(uint32_t last_lba, uint32_t block_length) {
        reset_run();
        auto& b = image_buffer;
        for (int i = 0; i < 4; ++i) {
            // The highest byte goes first: 248825 is 0x0003CBF9 and is stored as 00 03 CB F9.
            b[std::size_t(i)] = uint8_t(last_lba >> (24 - 8 * i));
            b[std::size_t(4 + i)] = uint8_t(block_length >> (24 - 8 * i));
        }
    }
};

TEST_F(MediaTable, RealCapacitiesFindTheirMedium) {
    struct Case {
        uint32_t blocks, block_length;
        uint16_t medium;
        const char* label;
        uint32_t area1, area3;
    };
    const Case cases[] = {
        {248826, 512, 1, "Media[ 128MB ]", 100, 246717},
        {446325, 512, 2, "Media[ 230MB ]", 100, 444216},
        {1041500, 512, 3, "Media[ 540MB ]", 100, 1039391},
        {310352, 2048, 4, "Media[ 640MB ]", 28, 309821},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // READ CAPACITY reports the address of the last block, one less than the number of blocks.
        capacity(c.blocks - 1, c.block_length);
        const jobs::Medium* m = jobs::detect_medium(records());
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(records().detected_medium, c.medium);
        EXPECT_STREQ(m->label, c.label);
        EXPECT_EQ(m->block_length, c.block_length);
        EXPECT_EQ(m->area_start[0], c.area1);
        EXPECT_EQ(m->area_start[2], c.area3);
        // Every area holds the default image (0x78000 bytes) before the next.
        for (std::size_t a = 0; a + 1 < 4; ++a)
            EXPECT_GE(uint64_t(m->area_start[a + 1] - m->area_start[a]) * m->block_length, 0x78000u);
        // The fourth area has no next start to measure against, so its image must end within the
        // medium; 0x78000 bytes are 960 blocks of 512 or 240 of 2048.
        EXPECT_LE(uint64_t(m->area_start[3]) * m->block_length + 0x78000, uint64_t(c.blocks) * m->block_length);
    }
}

TEST_F(MediaTable, OnlyDigitsFourToSixDecide) {
    // 0003CBF9 and FFF3CB00 share the digits 3, C, B.
    capacity(0xFFF3CB00, 0);
    EXPECT_NE(jobs::detect_medium(records()), nullptr);
    EXPECT_EQ(records().detected_medium, 1);
    // Two of these miss 3CB by one digit: 0003CC00 gives 3CC and 0004CBF9 gives 4CB.
    for (uint32_t last : {0u, 0x0003CC00u, 0x0004CBF9u, 0x00FFFFFFu}) {
        capacity(last, 512);
        EXPECT_EQ(jobs::detect_medium(records()), nullptr) << std::hex << last;
        EXPECT_EQ(records().detected_medium, 0);
    }
}

}  // namespace
}  // namespace orv7::test
