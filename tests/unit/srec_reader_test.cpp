#include <gtest/gtest.h>

#include "console/messages.h"
#include "state/settings.h"
#include "image/srec_reader.h"
#include "image/transfer.h"
#include "state/records.h"
#include "support/fresh_program.h"

namespace orv7 {
namespace {
using image::chk_motolora;
using test::Ended;

class SrecReader : public test::FreshProgram {};

TEST_F(SrecReader, DecodesTypesAndAddresses) {
    struct Case {
        const char* line;
        uint16_t type;
        uint32_t address;
    };
    const Case cases[] = {
        {"S1130010000102030405060708090A0B0C0D0E0F00\n", 1, 0x0010},
        {"S214008000000102030405060708090A0B0C0D0E0FF3\n", 2, 0x8000},
        {"S31500012340000102030405060708090A0B0C0D0E0F00\n", 3, 0x00012340},
        {"s214abcdef", 2, 0xABCDEF},   // lower case is read as it stands after the S
    };
    settings.rom_size = 0x1000000;
    for (const Case& c : cases) {
        std::string line = c.line;
        if (line[0] == 's') line[0] = 'S';
        engine().transfer.record_address = 0xDEAD;
        Ended e = run([&] { EXPECT_EQ(chk_motolora(engine(), line.c_str()), c.type) << line; });
        EXPECT_FALSE(e.ended) << line;
        EXPECT_EQ(engine().transfer.record_address, c.address) << line;
    }
}

// The count, address and data of a record are decoded in one walk; a
// record whose data holds a pair that is no hex number is left to the
// store, which reports the first such pair.
TEST_F(SrecReader, DataIsDecodedWithTheAddress) {
    struct Case {
        const char* line;
        bool decoded;
        const char* high_low;   // what the store reports, for a record not decoded
    };
    const Case cases[] = {
        {"S1130010000102030405060708090a0B0C0D0E0F00\n", true, ""},
        {"S214008000F0E1D2C3B4A5968778695A4B3C2D1E0FF3", true, ""},
        {"S31500012340000102030405060708090A0B0C0D0E0F", true, ""},   // no checksum: the data is whole
        {"S1130010000102030405060708090A0B0C0D0EG000\n", false, "high(47)"},
        {"S1130010000102030405X60708090A0B0C0D0E0F00\n", false, "high(58)"},
        {"S11300100001020304050607\n", false, "high(0a)"},   // short: its end is reached
    };
    settings.rom_size = 0x1000000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string line = c.line;
        image::SrecRecord record;
        ASSERT_FALSE(run([&] { record = image::examine_record(engine(), line.c_str(), line.size()); }).ended);
        EXPECT_EQ(record.data_decoded, c.decoded);
        if (c.decoded) {
            const std::size_t start = 2 + 2 * (2 + std::size_t(line[1] - '0'));
            for (std::size_t k = 0; k < 16; ++k)
                EXPECT_EQ(record.data[k], std::stoul(line.substr(start + 2 * k, 2), nullptr, 16)) << k;
            continue;
        }
        take_shown();
        Ended e = run([&] { engine().store_record(record); });
        EXPECT_TRUE(e.ended);
        const std::string shown = take_shown();
        EXPECT_NE(shown.find(c.high_low), std::string::npos) << shown;
        EXPECT_NE(shown.find("[to_hex] ASC -> HEX exchange is abnormal."), std::string::npos);
    }
}

TEST_F(SrecReader, OtherRecordsLeaveTheAddress) {
    engine().transfer.record_address = 0x1234;
    for (const char* line : {"S00600004844521B\n", "S5030001FB\n", "S804000000FB\n", "S4\n", "S6\n"}) {
        uint16_t type = 99;
        EXPECT_FALSE(run([&] { type = chk_motolora(engine(), line); }).ended);
        EXPECT_EQ(type, uint16_t(line[1] - '0'));
        EXPECT_EQ(engine().transfer.record_address, 0x1234u);
    }
}

TEST_F(SrecReader, RangeCheckAcceptsTheLastByteOfTheImage) {
    settings.rom_size = 0x8000;
    EXPECT_FALSE(run([&] { chk_motolora(engine(), "S1137FF0000102030405060708090A0B0C0D0E0F00\n"); }).ended);
    Ended e = run([&] { chk_motolora(engine(), "S1137FF1000102030405060708090A0B0C0D0E0F00\n"); });
    EXPECT_EQ(e.message, console::msg_address_abnormal);
    EXPECT_NE(screen().find("[chk_motolora] Address data is abnormal."), std::string::npos);
}

TEST_F(SrecReader, BankShift) {
    settings.rom_size = 0x80000;
    settings.address_shift_mode = 1;
    settings.address_shift = 0x10000;
    run([&] { chk_motolora(engine(), "S1131234000102030405060708090A0B0C0D0E0F00\n"); });
    EXPECT_EQ(engine().transfer.record_address, 0x11234u);

    // Subtracting more than the address wraps far past any image.
    settings.address_shift_mode = 2;
    settings.address_shift = 0x20000;
    settings.rom_size = 0x80000000u;
    EXPECT_EQ(run([&] { chk_motolora(engine(), "S1131234000102030405060708090A0B0C0D0E0F00\n"); }).message, console::msg_address_abnormal);
}

TEST_F(SrecReader, WrappedEndIsStillOutsideTheImage) {
    // 0xFFFFFFF8 + 16 wraps to 8 in 32 bits; the record is still far outside.
    settings.rom_size = 0x80000;
    EXPECT_EQ(run([&] { chk_motolora(engine(), "S315FFFFFFF8000102030405060708090A0B0C0D0E0F00\n"); }).message, console::msg_address_abnormal);
}

TEST_F(SrecReader, SmallCountWrapsIntoTheRangeCheck) {
    // A count of 2 leaves 0xFFFF data bytes, which reach past a 32 KiB image.
    settings.rom_size = 0x8000;
    EXPECT_EQ(run([&] { chk_motolora(engine(), "S1020010\n"); }).message, console::msg_address_abnormal);
    settings.rom_size = 0x20000;
    EXPECT_FALSE(run([&] { chk_motolora(engine(), "S1020010\n"); }).ended);
}

TEST_F(SrecReader, BadCharactersEndWithCode16) {
    EXPECT_EQ(run([&] { chk_motolora(engine(), "SX13\n"); }).message, console::msg_asc_to_hex_abnormal);
    EXPECT_EQ(run([&] { chk_motolora(engine(), "S1G3\n"); }).message, console::msg_asc_to_hex_abnormal);
    // A line cut short ends in to_hex, never reads past the line.
    EXPECT_EQ(run([&] { chk_motolora(engine(), "S2"); }).message, console::msg_asc_to_hex_abnormal);
    EXPECT_EQ(run([&] { chk_motolora(engine(), "D"); }).message, console::msg_file_format_different);
}

TEST_F(SrecReader, TraceShowsTheLineOnlyForDataRecords) {
    settings.trace_data = 1;
    settings.rom_size = 0x80000;
    run([&] { chk_motolora(engine(), "S00600004844521B\n"); });
    EXPECT_EQ(screen().find("\x1b[21;02H"), std::string::npos);
    EXPECT_NE(screen().find("\x1b[01;01H[00000100]"), std::string::npos);
    run([&] { chk_motolora(engine(), "S214008000000102030405060708090A0B0C0D0E0FF3\n"); });
    EXPECT_NE(screen().find("\x1b[21;02HS214008000"), std::string::npos);
}

}  // namespace
}  // namespace orv7
