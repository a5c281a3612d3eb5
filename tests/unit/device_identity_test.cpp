// The identity a device gives (standard INQUIRY, VPD pages 0x80 and 0x83)
// and the table's pins of it.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hosts/device_identity.h"
#include "hosts/device_lock.h"
#include "hosts/manager_table.h"
#include "hosts/table_words.h"

namespace hosts = orv7::hosts;
using Bytes = std::vector<uint8_t>;

namespace {

// Builds a 36-byte standard INQUIRY answer: vendor in bytes 8 to 15, product in 16 to 31, revision
// in 32 to 35. The texts are copied without a length check, so callers keep them within 8, 16 and
// 4 characters; a longer one would run into the next field or past the end.
Bytes standard(uint8_t type, const std::string& vendor, const std::string& product, const std::string& revision) {
    // Filling with blanks first gives each text field its padding, so a short text needs no
    // handling of its own.
    Bytes b(36, ' ');
    b[0] = type;
    b[1] = 0x80;
    b[2] = 0x05;
    b[3] = 0x02;
    // Additional length: the bytes that follow byte 4, so 36 - 5 = 31.
    b[4] = 31;
    // The blank fill above also reached these flag bytes, where 0x20 would be a set bit.
    b[5] = b[6] = b[7] = 0;
    std::copy(vendor.begin(), vendor.end(), b.begin() + 8);
    std::copy(product.begin(), product.end(), b.begin() + 16);
    std::copy(revision.begin(), revision.end(), b.begin() + 32);
    return b;
}

// (Appended byte by byte: GCC 12 at -O3 takes an insert after a short
// initialiser list for a copy out of bounds.)
Bytes page(uint8_t code, const Bytes& list) {
    // The list length is stored high byte first and excludes this four-byte head. A serial of "S1"
    // gives 07 80 00 02 53 31.
    Bytes b{0x07, code, uint8_t(list.size() >> 8), uint8_t(list.size())};
    for (uint8_t byte : list) b.push_back(byte);
    return b;
}

// A designation descriptor: code set, association and type, designator.
Bytes descriptor(uint8_t code_set, uint8_t association, uint8_t type, const Bytes& designator) {
    // Association goes in the high bits and type in the low four: a target port's NAA (1, 3)
    // becomes 0x13, the logical unit's (0, 3) becomes 0x03. The length has one byte, so a
    // designator may be at most 255 bytes.
    Bytes b{code_set, uint8_t(association << 4 | type), 0, uint8_t(designator.size())};
    for (uint8_t byte : designator) b.push_back(byte);
    return b;
}

// Joins descriptors into one list. The left side is taken by value, so appending leaves the
// caller's constants as they were.
Bytes operator+(Bytes a, const Bytes& b) {
    for (uint8_t byte : b) a.push_back(byte);
    return a;
}

const Bytes naa = {0x30, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
const Bytes eui = {0xE0, 1, 2, 3, 4, 5, 6, 7};
// A T10 designator is an eight-byte vendor field, blank-padded, then the vendor's own text. The
// four blanks are part of the designator and must show up as 20202020 in its hex form.
const Bytes t10 = {'O', 'R', 'V', '7', ' ', ' ', ' ', ' ', 'X', '1'};

}  // namespace

// The 12 characters of the product fill bytes 16 to 27, so its padding is two blanks and then two
// NULs: both kinds have to go, even mixed. Serial and designator stay unset because only VPD pages
// carry them.
TEST(DeviceIdentity, StandardFieldsDropTheirPadding) {
    Bytes answer = standard(0x07, "ORVTEST", "MO DRIVE 640", "1.0");
    answer[30] = answer[31] = 0;   // NUL padding, as some devices give it
    const auto id = hosts::standard_identity(answer);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->type, 0x07);
    EXPECT_EQ(id->vendor, "ORVTEST");
    EXPECT_EQ(id->product, "MO DRIVE 640");
    EXPECT_EQ(id->revision, "1.0");
    EXPECT_FALSE(id->serial);
    EXPECT_FALSE(id->designator);
    // 35 bytes cut off the last byte of the revision field. The whole answer is refused, not just
    // that field.
    EXPECT_FALSE(hosts::standard_identity(Bytes(answer.begin(), answer.begin() + 35))) << "too short for the fields";
}

// Any doubt about a page gives no serial instead of a partial one, and a serial of blanks alone
// counts as none.
TEST(DeviceIdentity, PagesCountOnlyWhenTheyAreThePageAskedForAndWellFormed) {
    struct Case {
        const char* name;
        Bytes answer;
        std::optional<std::string> serial;
    };
    // In the standard data case bytes 2 and 3 are 05 02, which read as a page length is 1282,
    // while only 32 bytes follow the head. Byte 1 matches page 0x80 there, so the length check is
    // what refuses it.
    const std::vector<Case> cases = {
        {"serial with blanks around it", page(0x80, {' ', ' ', 'A', 'B', '1', ' '}), "AB1"},
        {"another page's code", page(0x83, {'A', 'B'}), std::nullopt},
        {"length beyond the answer", Bytes{0x07, 0x80, 0, 9, 'A', 'B'}, std::nullopt},
        {"head cut short", Bytes{0x07, 0x80, 0}, std::nullopt},
        {"only blanks", page(0x80, {' ', ' '}), std::nullopt},
        // A device of old answers with its standard data: byte 1 of a
        // removable device's is 0x80, but the "length" is its version bytes.
        {"standard data for a VPD request", standard(0x07, "ORVTEST", "MO", "1"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hosts::unit_serial(c.answer), c.serial);
    }
}

// The kind of designator decides, not its place in the list, and only descriptors with association
// 0 count.
TEST(DeviceIdentity, DesignatorOfTheLogicalUnitInOrderOfPreference) {
    struct Case {
        const char* name;
        Bytes list;
        std::optional<std::string> designator;
    };
    // The first two cases put the less preferred descriptor first, so taking the first usable one
    // would fail. In the overrun case a good NAA comes before a descriptor that claims 8 bytes and
    // has 1: the broken list is refused as a whole, and the NAA before it is not used.
    const std::vector<Case> cases = {
        {"NAA wins over an EUI-64 before it", descriptor(1, 0, 2, eui) + descriptor(1, 0, 3, naa),
         "3011223344556677"},
        {"EUI-64 wins over T10 vendor ID", descriptor(2, 0, 1, t10) + descriptor(1, 0, 2, eui), "E001020304050607"},
        {"T10 vendor ID alone", descriptor(2, 0, 1, t10), "4F5256372020202058 31"},
        {"a target port's NAA is not the unit's", descriptor(1, 1, 3, naa), std::nullopt},
        {"descriptor running past the list", descriptor(1, 0, 3, naa) + Bytes{1, 3, 0, 8, 0x30}, std::nullopt},
        {"empty list", {}, std::nullopt},
    };
    // Each case is copied because the next step edits its expected text: the blank that sets off
    // the last byte in "4F5256372020202058 31" is only for reading and is taken out before
    // comparing.
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        if (c.designator) c.designator->erase(std::remove(c.designator->begin(), c.designator->end(), ' '), c.designator->end());
        EXPECT_EQ(hosts::lu_designator(page(0x83, c.list)), c.designator);
    }
    // The list itself holds a good NAA, so only the page code can be the reason for refusing it.
    EXPECT_EQ(hosts::lu_designator(page(0x80, descriptor(1, 0, 3, naa))), std::nullopt) << "another page's code";
}

// Page 0x00 is asked first, and 0x80 and 0x83 follow only if it lists them. The recorded page
// codes check this, since a request too many would not show in the identity.
TEST(DeviceIdentity, VpdPagesAreAskedOnlyWhereThePageListNamesThem) {
    struct Case {
        const char* name;
        std::map<uint8_t, Bytes> pages;   // what the device answers; any other request fails
        bool as_standard;                 // answers every request with standard data
        std::vector<uint8_t> asked;
        std::optional<std::string> serial, designator;
    };
    const Bytes both = page(0x00, {0x00, 0x80, 0x83});
    // Standard data in reply to page 0x00 is no page list, so asking stops there. When a listed
    // page comes back as another one, the remaining page is still asked, but neither answer is
    // used.
    const std::vector<Case> cases = {
        {"both pages", {{0x00, both}, {0x80, page(0x80, {'S', '1'})}, {0x83, page(0x83, descriptor(1, 0, 3, naa))}},
         false, {0x00, 0x80, 0x83}, "S1", "3011223344556677"},
        {"serial page only", {{0x00, page(0x00, {0x00, 0x80})}, {0x80, page(0x80, {'S', '1'})}}, false,
         {0x00, 0x80}, "S1", std::nullopt},
        {"no VPD pages", {}, false, {0x00}, std::nullopt, std::nullopt},
        {"standard data for every request", {}, true, {0x00}, std::nullopt, std::nullopt},
        {"listed page answered with another's", {{0x00, both}, {0x80, page(0x83, {'S'})}, {0x83, page(0x80, {})}},
         false, {0x00, 0x80, 0x83}, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hosts::DeviceIdentity id = *hosts::standard_identity(standard(0x07, "ORVTEST", "ORV7", "1"));
        std::vector<uint8_t> asked;
        // Plays the device: it fills the buffer and returns the number of bytes given, or nullopt
        // for a request that fails.
        hosts::ask_vpd_identity(id, [&](std::span<const uint8_t> cdb, std::span<uint8_t> buffer)
                                        -> std::optional<std::size_t> {
            EXPECT_EQ(cdb[0], 0x12);
            EXPECT_EQ(cdb[1], 0x01) << "EVPD";
            EXPECT_EQ(cdb[3], 0) << "the allocation fits the one byte of old devices";
            // Recorded before the answer is chosen, so failed requests count too; a device without
            // VPD pages must show exactly one, for 0x00.
            asked.push_back(cdb[2]);
            Bytes answer;
            if (c.as_standard) answer = standard(0x07, "ORVTEST", "ORV7", "1");
            else if (auto p = c.pages.find(cdb[2]); p != c.pages.end()) answer = p->second;
            else return std::nullopt;
            // An answer longer than the buffer is cut to it, as a device cuts its data to the
            // allocation length.
            const std::size_t n = std::min(answer.size(), buffer.size());
            std::copy_n(answer.begin(), n, buffer.begin());
            return n;
        });
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(id.serial, c.serial);
        EXPECT_EQ(id.designator, c.designator);
        EXPECT_EQ(id.vendor, "ORVTEST") << "the standard fields stay";
    }
}

namespace {

// Reads all words into one Pins, as the words of a single table line are. A malformed word throws
// and so fails the calling test.
hosts::Pins pins_of(const std::vector<std::string>& words) {
    const hosts::LineWords w("t.conf", 3);
    hosts::Pins pins;
    for (const std::string& word : words) EXPECT_TRUE(hosts::pin_word(w, word, pins)) << word;
    return pins;
}

// Returns the error text of the first refused word, or an empty string if none is refused. The
// empty string contains no expected problem text, so a wrongly accepted word fails the caller's
// check.
std::string refusal_of(const std::vector<std::string>& words) {
    const hosts::LineWords w("t.conf", 3);
    hosts::Pins pins;
    try {
        for (const std::string& word : words) hosts::pin_word(w, word, pins);
    } catch (const hosts::TableError& e) {
        return e.what();
    }
    return {};
}

hosts::DeviceIdentity orv7_device() {
    hosts::DeviceIdentity id;
    id.type = 0x05;
    id.vendor = "ORV7EMU";
    // The blank and the percent sign can be written in a pin only as %20 and %25, so this product
    // exercises the escapes.
    id.product = "ORV7 100%";
    id.revision = "1.0";
    id.serial = "SN-0042";
    id.designator = "3011223344556677";
    return id;
}

}  // namespace

// An empty mismatch text means every pin holds. No pins at all match any device, and one failing
// pin is enough to refuse it, as the last case shows.
TEST(DevicePins, MatchOrNot) {
    struct Case {
        std::vector<std::string> words;
        bool matches;
    };
    const std::vector<Case> cases = {
        {{}, true},
        {{"expect-type=05"}, true},
        {{"expect-type=07"}, false},
        {{"expect-vendor=ORV7EMU"}, true},
        {{"expect-vendor=orv7emu"}, false},   // case as given
        {{"expect-vendor=ORV7*"}, true},
        {{"expect-vendor=ORV7"}, false},      // no rest without '*'
        {{"expect-product=ORV7%20100%25"}, true},
        {{"expect-product=ORV7%20*"}, true},
        {{"expect-product=ORV7%20100%25%20%20"}, true},   // trailing blanks dropped, as the device's are
        {{"expect-product=MO%20DRIVE"}, false},
        {{"expect-serial=SN-0042"}, true},
        {{"expect-serial=SN-0043"}, false},
        {{"expect-serial=SN-*"}, true},
        {{"expect-serial=*"}, true},
        {{"expect-designator=3011223344556677"}, true},
        {{"expect-designator=3011223344556677"}, true},
        {{"expect-designator=3011223344556678"}, false},
        {{"expect-designator=3011223344556677", "expect-type=05", "expect-serial=SN-0042"}, true},
        {{"expect-designator=3011223344556677", "expect-type=05", "expect-serial=X"}, false},
    };
    for (const Case& c : cases) {
        std::string words;
        for (const auto& w : c.words) words += w + " ";
        SCOPED_TRACE(words);
        EXPECT_EQ(hosts::pin_mismatch(pins_of(c.words), orv7_device()).empty(), c.matches);
    }
    // A pin of a serial or designator the device does not give never holds.
    hosts::DeviceIdentity bare = orv7_device();
    bare.serial.reset();
    bare.designator.reset();
    // A lone '*' accepts any serial, but there must be one.
    EXPECT_FALSE(hosts::pin_mismatch(pins_of({"expect-serial=*"}), bare).empty());
    EXPECT_FALSE(hosts::pin_mismatch(pins_of({"expect-designator=3011223344556677"}), bare).empty());
    EXPECT_TRUE(hosts::pin_mismatch(pins_of({"expect-designator=3011223344556677"}),
                                    [] { auto d = orv7_device(); d.designator = "3011223344556677"; return d; }())
                    .empty());
    // Hex is read in either case.
    EXPECT_EQ(pins_of({"expect-designator=30112233445566aa"}).designator, "30112233445566AA");
}

// The first half gives the whole identity as escaped pin words; the second repeats only the pins
// that failed. The vendor pin holds here, so it is missing after "the table expects".
TEST(DevicePins, MismatchLineSaysWhatAnsweredAndWhatIsExpected) {
    hosts::DeviceIdentity mo = orv7_device();
    mo.type = 0x07;
    mo.product = "MO DRIVE";
    const std::string line = hosts::pin_mismatch(pins_of({"expect-type=05", "expect-product=ORV7*", "expect-vendor=ORV7EMU"}), mo);
    EXPECT_EQ(line, "it answers as expect-type=07 expect-vendor=ORV7EMU expect-product=MO%20DRIVE "
                    "expect-serial=SN-0042 expect-designator=3011223344556677; the table expects expect-type=05 "
                    "expect-product=ORV7*");
    EXPECT_EQ(line.find('\n'), std::string::npos);
}

// Goes full circle: identity to words, words to pins, pins against the identity. The revision gets
// no word.
TEST(DevicePins, WordsOfAnIdentityPinExactlyThatIdentity) {
    hosts::DeviceIdentity odd = orv7_device();
    // Holds each character with a meaning in pin words: '*' must come out as %2A, the blank as %20
    // and '%' as %25.
    odd.vendor = "A*B %";
    odd.product = "";
    const std::vector<std::string> words = hosts::pin_words(odd);
    EXPECT_EQ(words, (std::vector<std::string>{"expect-type=05", "expect-vendor=A%2AB%20%25", "expect-product=",
                                                "expect-serial=SN-0042", "expect-designator=3011223344556677"}));
    EXPECT_TRUE(hosts::pin_mismatch(pins_of(words), odd).empty());
    hosts::DeviceIdentity other = odd;
    // If the escaped star were read as a wildcard, everything starting with "A" would match, this
    // vendor included.
    other.vendor = "A*B %X";
    EXPECT_FALSE(hosts::pin_mismatch(pins_of(words), other).empty()) << "a '*' of the device's is no wildcard";
    hosts::DeviceIdentity bare = orv7_device();
    bare.serial.reset();
    bare.designator.reset();
    EXPECT_EQ(hosts::pin_words(bare).size(), 3u) << "no serial or designator words for a device that gives none";
}

TEST(DevicePins, BadWordsAreRefusedWithTheLine) {
    struct Case {
        std::vector<std::string> words;
        const char* problem;
    };
    // Type 20 is well-formed hex but above 1F, the largest value of the five-bit device type.
    // "301" is one and a half bytes, and an empty designator is refused with the same message.
    // "Given twice" needs both words read into the same Pins.
    const std::vector<Case> cases = {
        {{"expect-type=5"}, "two hex digits"},
        {{"expect-type=0x05"}, "two hex digits"},
        {{"expect-type=20"}, "00 to 1F"},
        {{"expect-vendor=A%41"}, "%20"},
        {{"expect-vendor=A*B"}, "only at the end"},
        {{"expect-designator=30G1"}, "hex digits"},
        {{"expect-designator=301"}, "whole bytes"},
        {{"expect-designator="}, "whole bytes"},
        {{"expect-serial=A", "expect-serial=B"}, "given twice"},
        {{"expect-colour=red"}, "unknown pin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[0]);
        const std::string error = refusal_of(c.words);
        EXPECT_NE(error.find(c.problem), std::string::npos) << error;
        EXPECT_NE(error.find("t.conf"), std::string::npos) << error;
    }
    hosts::Pins pins;
    // False means the word is not a pin at all and may be some other option, while an unknown word
    // starting with "expect-" throws.
    EXPECT_FALSE(hosts::pin_word(hosts::LineWords("t.conf", 3), "serial=X", pins)) << "not a pin";
    EXPECT_FALSE(hosts::pin_word(hosts::LineWords("t.conf", 3), "allow-disk", pins)) << "not a pin";
}

// The host-wide lock of a device is named by its designator, else by
// vendor, product and serial together; never by vendor and product alone.
TEST(DeviceLockName, DesignatorElseVendorProductAndSerialElseNone) {
    hosts::DeviceIdentity id;
    id.type = 0x03;
    id.vendor = "ORV7EMU";
    id.product = "ORV7 X/1";
    struct Case {
        const char* name;
        std::optional<std::string> serial, designator;
        std::optional<std::string> lock;
    };
    // Both designator cases give the same name, so a device keeps its lock whether or not its
    // serial is known. The letters d and s keep the two kinds of name apart. Slashes and blanks
    // are escaped: "ORV7 X/1" becomes ORV7%20X%2F1.
    const std::vector<Case> cases = {
        {"designator", "SN1", "3011223344556677", "orv7dl-device-d-3011223344556677.lock"},
        {"designator alone", std::nullopt, "3011223344556677", "orv7dl-device-d-3011223344556677.lock"},
        {"serial", "SN/1 x", std::nullopt, "orv7dl-device-s-ORV7EMU-ORV7%20X%2F1-SN%2F1%20x.lock"},
        {"neither", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The identity is shared by all cases, so both fields are set each time, to nothing if
        // need be.
        id.serial = c.serial;
        id.designator = c.designator;
        EXPECT_EQ(hosts::device_lock_name(id), c.lock);
    }
    // A serial too long for a file name keeps its start and a digest, and
    // two such serials are two locks.
    id.designator.reset();
    id.serial = std::string(300, 'A');
    const auto one = hosts::device_lock_name(id);
    // Same length and a difference only in the last character, so names made by cutting alone
    // would be equal and two devices would share a lock.
    id.serial = std::string(299, 'A') + "B";
    const auto two = hosts::device_lock_name(id);
    ASSERT_TRUE(one && two);
    // 255 bytes is the usual Linux limit for one file name.
    EXPECT_LE(one->size(), 255u);
    EXPECT_NE(*one, *two);
    EXPECT_EQ(one->find('/'), std::string::npos);
}
