// Who a device says it is (standard INQUIRY and the vital product data
// pages 0x80 and 0x83), read once before a run's first job command, and
// what a table line pins of it (expect-type=, expect-vendor=, ...): a
// firmware download sent to another device than the line meant destroys it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orv7::hosts {

class LineWords;

struct DeviceIdentity {
    uint8_t type = 0;                        // peripheral device type
    std::string vendor, product, revision;   // trailing blanks (and NUL padding) dropped
    std::optional<std::string> serial;       // page 0x80, blanks around it dropped
    std::optional<std::string> designator;   // page 0x83, the designator's bytes in hex (upper case)

    bool operator==(const DeviceIdentity&) const = default;
};

// The fields of a standard INQUIRY answer (`moved` bytes of it); nullopt
// when it is shorter than the 36 bytes that hold them.
std::optional<DeviceIdentity> standard_identity(std::span<const uint8_t> answer);

// The list of a vital product data page: its bytes after the 4-byte head,
// only when byte 1 is the page asked for and the length fits the answer
// (a device of old answers such a request with its standard data).
std::optional<std::span<const uint8_t>> vpd_list(std::span<const uint8_t> answer, uint8_t page);

// Page 0x80's serial: nullopt for a malformed page or an empty serial.
std::optional<std::string> unit_serial(std::span<const uint8_t> answer);

// Page 0x83's designator of the logical unit: the first NAA, else EUI-64,
// else T10 vendor ID; nullopt when none, or the descriptor list is malformed.
std::optional<std::string> lu_designator(std::span<const uint8_t> answer);

// Sends one INQUIRY CDB with `buffer` as its data area: the bytes moved,
// or nullopt when the command did not end GOOD.
using AskInquiry = std::function<std::optional<std::size_t>(std::span<const uint8_t> cdb, std::span<uint8_t> buffer)>;

// Adds what pages 0x80 and 0x83 say to `identity`, asking page 0x00 first
// and only the pages it lists.
void ask_vpd_identity(DeviceIdentity& identity, const AskInquiry& ask);

// A text pin: the text, and whether any rest may follow it ('*' at its end).
struct TextPin {
    std::string text;
    bool prefix = false;
    bool operator==(const TextPin&) const = default;
};

// What a table line pins of the device at its target.
struct Pins {
    std::optional<uint8_t> type;
    std::optional<TextPin> vendor, product, serial;
    std::optional<std::string> designator;   // hex, upper case

    bool any() const { return type || vendor || product || serial || designator; }
};

// Reads an expect-…= word into `pins`: false for a word that is none;
// throws TableError (through `w`) for a bad value or a pin given twice.
bool pin_word(const LineWords& w, std::string_view word, Pins& pins);

// Empty when the device answers as pinned; else one line: what it
// answered and what the table expects.
std::string pin_mismatch(const Pins& pins, const DeviceIdentity& identity);

// The expect-…= words that pin exactly this device, ready to paste into a
// table line (serial and designator only where the device gave them).
std::vector<std::string> pin_words(const DeviceIdentity& identity);

// A text as a pin word writes it: '%' as %25, a blank as %20, '*' as %2A.
std::string pin_text(std::string_view text);

}  // namespace orv7::hosts
