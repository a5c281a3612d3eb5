/*
 * Turns a name's bytes into text for the terminal or for JSON, by the locale's character set. The
 * forms without a kind look it up with locale_kind() and pass it on. Both walks look one byte
 * ahead and share the code page 932 tests, so they agree on where a two-byte character ends.
 */
#include "platform/shown_name.h"

#include <cstdint>

#include "platform/screen.h"

namespace orv7::platform {

namespace {

bool cp932_lead(uint8_t c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }
// Trail bytes overlap ASCII: in 0x83 0x5C the second byte belongs to the character, so text must
// be walked from its start.
bool cp932_trail(uint8_t c) { return c >= 0x40 && c <= 0xFC && c != 0x7F; }

}  // namespace

std::string shown_name(std::string_view name) { return shown_name(name, locale_kind()); }

std::string shown_name(std::string_view name, LocaleKind kind) {
    std::string shown;
    shown.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        const uint8_t c = static_cast<uint8_t>(name[i]);
        // 0 at the end of the name is no trail byte, so a lone last lead byte fails the pair test.
        const uint8_t next = i + 1 < name.size() ? static_cast<uint8_t>(name[i + 1]) : 0;
        if (c < 0x20 || c == 0x7F) {
            shown += '?';
        } else if (c < 0x80) {
            shown += char(c);
        } else if (kind == LocaleKind::utf8) {
            if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
                shown += '?';   // U+0080-U+009F: C1 controls, CSI among them
                ++i;
            } else {
                shown += char(c);
            }
        } else if (kind == LocaleKind::cp932) {
            if (cp932_lead(c) && cp932_trail(next)) {
                shown += char(c);
                shown += char(next);
                ++i;
            } else if (c >= 0xA1 && c <= 0xDF) {
                shown += char(c);   // half-width katakana, one byte each
            } else {
                shown += '?';
            }
        } else {
            shown += c <= 0x9F ? '?' : char(c);
        }
    }
    return shown;
}

std::string json_text(std::string_view text) { return json_text(text, locale_kind()); }

std::string json_text(std::string_view text, LocaleKind kind) {
    if (kind != LocaleKind::cp932) return std::string(text);
    // Character by character, so that a byte that is none becomes U+FFFD
    // and the rest is kept.
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const uint8_t c = static_cast<uint8_t>(text[i]);
        const uint8_t next = i + 1 < text.size() ? static_cast<uint8_t>(text[i + 1]) : 0;
        if (c < 0x80) {
            out += char(c);
            continue;
        }
        std::string_view character;
        if (cp932_lead(c) && cp932_trail(next)) {
            character = text.substr(i, 2);
            ++i;
        } else if (c >= 0xA1 && c <= 0xDF) {
            character = text.substr(i, 1);
        }
        // The system's converter gives "?" for what it cannot convert.
        const std::string converted = character.empty() ? std::string() : cp932_to_utf8_by_system(character);
        // A real "?" took the ASCII branch above, so here it can only mean a failed conversion.
        out += converted.empty() || converted == "?" ? "\xEF\xBF\xBD" : converted;
    }
    return out;
}

}  // namespace orv7::platform
