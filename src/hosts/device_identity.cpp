#include "hosts/device_identity.h"

#include <scsi/sg_unaligned.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "hosts/cdbs.h"
#include "hosts/sg_library.h"
#include "hosts/table_words.h"

namespace orv7::hosts {

namespace {

constexpr std::size_t standard_length = 36;
constexpr std::size_t vpd_allocation = 252;   // one byte of allocation length: old devices read byte 4 alone
constexpr uint8_t page_supported = 0x00;
constexpr uint8_t page_unit_serial = 0x80;
constexpr uint8_t page_device_id = 0x83;

// Association of a designator with the logical unit, and the designator
// types in the order a lock prefers them.
constexpr int association_lu = 0;
constexpr std::array<int, 3> preferred_types = {3 /* NAA */, 2 /* EUI-64 */, 1 /* T10 vendor ID */};

// Printable ASCII, anything else shown as '?': these texts reach screens,
// records and lock names.
std::string printable(std::span<const uint8_t> bytes) {
    std::string text;
    for (uint8_t c : bytes) text += (c < 0x20 || c > 0x7E) ? '?' : char(c);
    return text;
}

std::string trailing_dropped(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
    return text;
}

// A standard INQUIRY text field; NUL padding ends it as blanks do.
std::string field(std::span<const uint8_t> answer, std::size_t from, std::size_t length) {
    std::size_t end = from + length;
    while (end > from && (answer[end - 1] == ' ' || answer[end - 1] == 0)) --end;
    return printable(answer.subspan(from, end - from));
}

std::string hex_of(std::span<const uint8_t> bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 0x0F];
    }
    return text;
}

std::string type_word(uint8_t type) {
    char text[24];
    std::snprintf(text, sizeof text, "expect-type=%02X", unsigned(type));
    return text;
}

std::string text_word(const char* key, const TextPin& pin) {
    return std::string("expect-") + key + "=" + pin_text(pin.text) + (pin.prefix ? "*" : "");
}

bool text_matches(const TextPin& pin, std::string_view got) {
    if (pin.prefix) return got.substr(0, pin.text.size()) == pin.text;
    return got == pin.text;
}

// TEXT of an expect-…= word: %20, %25 and %2A stand for a blank, '%' and
// '*'; a '*' at its end for any rest; trailing blanks dropped, as the
// device's own are.
TextPin text_pin(const LineWords& w, std::string_view key, std::string_view value) {
    TextPin pin;
    if (!value.empty() && value.back() == '*') {
        pin.prefix = true;
        value.remove_suffix(1);
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '%') {
            const std::string_view code = value.substr(i + 1, 2);
            if (code == "20") pin.text += ' ';
            else if (code == "25") pin.text += '%';
            else if (code == "2A" || code == "2a") pin.text += '*';
            else w.fail("expect-" + std::string(key) + ": '%' stands only in %20 (a blank), %25 ('%') and %2A ('*')");
            i += 2;
        } else if (c == '*') {
            w.fail("expect-" + std::string(key) + ": '*' stands only at the end (any rest); %2A is a '*' itself");
        } else if (c < 0x21 || c > 0x7E) {
            w.fail("expect-" + std::string(key) + ": only printable characters (a blank as %20)");
        } else {
            pin.text += c;
        }
    }
    if (!pin.prefix) pin.text = trailing_dropped(pin.text);
    return pin;
}

}  // namespace

std::optional<DeviceIdentity> standard_identity(std::span<const uint8_t> answer) {
    if (answer.size() < standard_length) return std::nullopt;
    DeviceIdentity identity;
    identity.type = answer[0] & 0x1F;
    identity.vendor = field(answer, 8, 8);
    identity.product = field(answer, 16, 16);
    identity.revision = field(answer, 32, 4);
    return identity;
}

std::optional<std::span<const uint8_t>> vpd_list(std::span<const uint8_t> answer, uint8_t page) {
    if (answer.size() < 4 || answer[1] != page) return std::nullopt;
    const std::size_t length = sg_get_unaligned_be16(answer.data() + 2);
    if (4 + length > answer.size()) return std::nullopt;
    return answer.subspan(4, length);
}

std::optional<std::string> unit_serial(std::span<const uint8_t> answer) {
    const auto list = vpd_list(answer, page_unit_serial);
    if (!list) return std::nullopt;
    std::string serial = trailing_dropped(printable(*list));
    serial.erase(0, serial.find_first_not_of(' '));
    if (serial.empty()) return std::nullopt;
    return serial;
}

std::optional<std::string> lu_designator(std::span<const uint8_t> answer) {
    const auto list = vpd_list(answer, page_device_id);
    const SgLibrary* lib = sg_library();
    if (!list || list->empty() || !lib) return std::nullopt;
    const int length = int(list->size());
    // The whole list must walk to its end: a descriptor running past it
    // makes the page no page.
    int off = -1;
    int walked;
    while ((walked = lib->sg_vpd_dev_id_iter(list->data(), length, &off, -1, -1, -1)) == 0) {
    }
    if (walked != -1) return std::nullopt;
    for (int type : preferred_types) {
        off = -1;
        if (lib->sg_vpd_dev_id_iter(list->data(), length, &off, association_lu, type, -1) != 0) continue;
        const uint8_t* descriptor = list->data() + off;
        const std::size_t designator_length = descriptor[3];
        if (designator_length == 0) continue;
        return hex_of({descriptor + 4, designator_length});
    }
    return std::nullopt;
}

void ask_vpd_identity(DeviceIdentity& identity, const AskInquiry& ask) {
    std::array<uint8_t, vpd_allocation> buffer{};
    auto page = [&](uint8_t code) -> std::span<const uint8_t> {
        Cdb cdb = inquiry_cdb(uint16_t(buffer.size()));
        cdb.bytes[1] = 0x01;   // EVPD
        cdb.bytes[2] = code;
        buffer.fill(0);
        const std::optional<std::size_t> moved = ask(cdb.view(), buffer);
        if (!moved) return {};
        return std::span<const uint8_t>(buffer.data(), std::min(*moved, buffer.size()));
    };
    const auto supported = vpd_list(page(page_supported), page_supported);
    if (!supported) return;
    const std::vector<uint8_t> listed(supported->begin(), supported->end());
    auto lists = [&](uint8_t code) { return std::find(listed.begin(), listed.end(), code) != listed.end(); };
    if (lists(page_unit_serial)) identity.serial = unit_serial(page(page_unit_serial));
    if (lists(page_device_id)) identity.designator = lu_designator(page(page_device_id));
}

bool pin_word(const LineWords& w, std::string_view word, Pins& pins) {
    const std::pair<std::string_view, std::string_view> pair =
        word.starts_with("expect-") && word.find('=') != std::string_view::npos
            ? w.key_value(word)
            : std::pair<std::string_view, std::string_view>{};
    // Plain names, not a structured binding: a lambda below takes `key`.
    const std::string_view key = pair.first;
    const std::string_view value = pair.second;
    if (key.empty()) return false;
    const std::string_view name = key.substr(7);
    auto once = [&](bool given) {
        if (given) w.fail(std::string(key) + " is given twice");
    };
    if (name == "type") {
        once(pins.type.has_value());
        if (value.size() != 2 || !std::isxdigit(uint8_t(value[0])) || !std::isxdigit(uint8_t(value[1])))
            w.fail("expect-type takes two hex digits (05, 07, 1F)");
        const unsigned type = unsigned(std::stoul(std::string(value), nullptr, 16));
        if (type > 0x1F) w.fail("expect-type: a peripheral device type is 00 to 1F");
        pins.type = uint8_t(type);
    } else if (name == "vendor") {
        once(pins.vendor.has_value());
        pins.vendor = text_pin(w, name, value);
    } else if (name == "product") {
        once(pins.product.has_value());
        pins.product = text_pin(w, name, value);
    } else if (name == "serial") {
        once(pins.serial.has_value());
        pins.serial = text_pin(w, name, value);
    } else if (name == "designator") {
        once(pins.designator.has_value());
        std::string hex;
        for (char c : value) {
            if (!std::isxdigit(uint8_t(c))) w.fail("expect-designator takes hex digits, as --list prints them");
            hex += char(std::toupper(uint8_t(c)));
        }
        if (hex.empty() || hex.size() % 2 != 0) w.fail("expect-designator takes whole bytes of hex digits");
        pins.designator = hex;
    } else {
        w.fail("unknown pin " + shown(key) + " (expect-type, expect-vendor, expect-product, expect-serial, "
               "expect-designator)");
    }
    return true;
}

std::string pin_mismatch(const Pins& pins, const DeviceIdentity& identity) {
    std::vector<std::string> expected;
    if (pins.type && *pins.type != identity.type) expected.push_back(type_word(*pins.type));
    if (pins.vendor && !text_matches(*pins.vendor, identity.vendor)) expected.push_back(text_word("vendor", *pins.vendor));
    if (pins.product && !text_matches(*pins.product, identity.product))
        expected.push_back(text_word("product", *pins.product));
    if (pins.serial && !(identity.serial && text_matches(*pins.serial, *identity.serial)))
        expected.push_back(text_word("serial", *pins.serial));
    if (pins.designator && identity.designator != pins.designator)
        expected.push_back("expect-designator=" + *pins.designator);
    if (expected.empty()) return {};
    std::string answered;
    for (const std::string& word : pin_words(identity)) answered += (answered.empty() ? "" : " ") + word;
    if (!identity.serial) answered += " (no serial)";
    if (!identity.designator) answered += " (no designator)";
    std::string wanted;
    for (const std::string& word : expected) wanted += (wanted.empty() ? "" : " ") + word;
    return "it answers as " + answered + "; the table expects " + wanted;
}

std::vector<std::string> pin_words(const DeviceIdentity& identity) {
    std::vector<std::string> words{type_word(identity.type), text_word("vendor", {identity.vendor, false}),
                                   text_word("product", {identity.product, false})};
    if (identity.serial) words.push_back(text_word("serial", {*identity.serial, false}));
    if (identity.designator) words.push_back("expect-designator=" + *identity.designator);
    return words;
}

std::string pin_text(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '%') out += "%25";
        else if (c == ' ') out += "%20";
        else if (c == '*') out += "%2A";
        else out += c;
    }
    return out;
}

}  // namespace orv7::hosts
