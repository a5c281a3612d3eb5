/*
 * Turns the words of a table line into checked values. Most LineWords methods first parse the
 * text, through read_digits() where it is a number, then test the range, and end in fail(), which
 * throws TableError with the file and line, when a word does not fit. Parsing keeps "not a number"
 * apart from "too large", so the message can say which it was. The string views handed back point
 * into the caller's word and are valid only as long as its text.
 */
#include "hosts/table_words.h"

#include "hosts/manager_table.h"
#include "platform/hex_digits.h"
#include "platform/shown_name.h"

namespace orv7::hosts {

namespace {

enum class Digits { ok, not_digits, too_large };

// The value of a run of digits in base 10 or 16.  A value beyond 64 bits is
// too large, however it is written: leading zeros are no reason to refuse.
Digits read_digits(std::string_view digits, int base, uint64_t& value) {
    // An empty run is no number, so "0 digits" never passes for the value 0; value is then left
    // untouched.
    if (digits.empty()) return Digits::not_digits;
    value = 0;
    bool too_large = false;
    for (char c : digits) {
        const int d = platform::hex_digit(static_cast<unsigned char>(c));
        if (d < 0 || d >= base) return Digits::not_digits;
        // Tests before multiplying whether value * base + d still fits. In base 10,
        // 1844674407370955161 followed by 5 is just the largest 64-bit value, and followed by 6 it
        // is too large.
        if (value > (UINT64_MAX - uint64_t(d)) / uint64_t(base)) too_large = true;
        // Goes on after an overflow so that a bad character further along is still reported as
        // such. The value has wrapped by then and is meaningless unless the result is ok.
        value = value * uint64_t(base) + uint64_t(d);
    }
    return too_large ? Digits::too_large : Digits::ok;
}

bool has_hex_prefix(std::string_view word) {
    // Needs at least one character after the prefix; a bare "0x" is read as decimal and refused at
    // the "x".
    return word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X');
}

// Decimal, or hexadecimal after "0x".
Digits read_number(std::string_view word, uint64_t& value) {
    const bool hex = has_hex_prefix(word);
    return read_digits(hex ? word.substr(2) : word, hex ? 16 : 10, value);
}

}  // namespace

std::string shown(std::string_view word) {
    std::string s = platform::shown_name(word);
    // Measured after shown_name() has rewritten the word, so the quoted text is at most 60
    // characters plus the two quotes.
    if (s.size() > 60) s = s.substr(0, 57) + "...";
    return "'" + s + "'";
}

std::optional<std::string_view> value_of(std::string_view word, std::string_view key) {
    // The length test comes first because it makes word[key.size()] a valid index. With key
    // "path", "paths=1" gives nothing, while "path=" gives an empty value.
    if (word.size() <= key.size() || !word.starts_with(key) || word[key.size()] != '=') return std::nullopt;
    return word.substr(key.size() + 1);
}

void LineWords::fail(const std::string& problem) const { throw TableError(file_, line_, problem); }

uint64_t LineWords::in_range(std::string_view word, uint64_t value, uint64_t lo, uint64_t hi,
                             const char* what) const {
    // Both ends are allowed. The word itself is passed only so that the message quotes what was
    // written.
    if (value < lo || value > hi)
        fail(std::string(what) + " " + shown(word) + " is out of range (" + std::to_string(lo) + "-" +
             std::to_string(hi) + ")");
    return value;
}

uint64_t LineWords::decimal(std::string_view word, uint64_t lo, uint64_t hi, const char* what) const {
    uint64_t value = 0;
    switch (read_digits(word, 10, value)) {
    // fail() does not return, so no case runs on into the next.
    case Digits::not_digits: fail(std::string(what) + " must be a decimal number, not " + shown(word));
    case Digits::too_large: fail(std::string(what) + " " + shown(word) + " is too large");
    case Digits::ok: break;
    }
    return in_range(word, value, lo, hi, what);
}

uint64_t LineWords::number(std::string_view word, uint64_t lo, uint64_t hi, const char* what) const {
    uint64_t value = 0;
    switch (read_number(word, value)) {
    case Digits::not_digits: fail(std::string(what) + " " + shown(word) + " is not a number");
    case Digits::too_large: fail(std::string(what) + " " + shown(word) + " is too large");
    case Digits::ok: break;
    }
    return in_range(word, value, lo, hi, what);
}

uint8_t LineWords::byte(std::string_view word, const char* what) const {
    return uint8_t(number(word, 0, 255, what));
}

uint8_t LineWords::opcode(std::string_view word) const {
    // Opcodes are always written in hex, so "28" cannot be taken for 0x1C.
    if (word.size() < 3 || word[0] != '0' || (word[1] != 'x' && word[1] != 'X'))
        fail("opcode must be hexadecimal like 0x3b, not " + shown(word));
    // The prefix is certain by now, so number() reads hexadecimal; "0x1ff" is 511 and out of
    // range.
    return uint8_t(number(word, 0, 255, "opcode"));
}

std::pair<int, int> LineWords::address(std::string_view word) const {
    auto colon = word.find(':');
    if (colon == std::string_view::npos) fail("expected ADAPTER:TARGET, not " + shown(word));
    // Splitting at the first colon leaves any further one in the target part, where decimal()
    // refuses it: "2:5" is {2, 5}, "2:5:0" an error.
    return {int(decimal(word.substr(0, colon), 0, max_adapter_number, "adapter number")),
            int(decimal(word.substr(colon + 1), 0, max_target_id, "target id"))};
}

std::pair<std::string_view, std::string_view> LineWords::key_value(std::string_view word) const {
    const auto eq = word.find('=');
    if (eq == std::string_view::npos) fail("expected KEY=VALUE, not " + shown(word));
    // A later "=" belongs to the value: "a=b=c" gives "a" and "b=c". Key and value may each be
    // empty.
    return {word.substr(0, eq), word.substr(eq + 1)};
}

std::chrono::microseconds LineWords::duration(std::string_view word, std::chrono::microseconds max,
                                              const char* what) const {
    std::size_t i = 0;
    while (i < word.size() && word[i] >= '0' && word[i] <= '9') ++i;
    const std::string_view unit = word.substr(i);
    std::chrono::microseconds one;
    if (unit == "ms") one = std::chrono::milliseconds(1);
    else if (unit == "s") one = std::chrono::seconds(1);
    else if (unit == "min") one = std::chrono::minutes(1);
    else i = 0;
    // i is 0 both for a word without leading digits and for an unknown unit, so one test covers
    // "ms", "5" and "1.5s". It also guarantees that one has been set below.
    if (i == 0) fail(std::string(what) + " " + shown(word) + " must be a number with a unit (ms, s, min)");
    uint64_t n = 0;
    // Compared in the word's own unit, so that no count overflows on the way.
    if (read_digits(word.substr(0, i), 10, n) != Digits::ok || n > uint64_t(max / one))
        fail(std::string(what) + " " + shown(word) + " is too long");
    // Cannot overflow, because n is at most max / one. With a max of 5 minutes, "5min" and "300s"
    // pass and "301s" does not; "0s" is accepted as zero.
    return int64_t(n) * one;
}

std::vector<uint8_t> LineWords::hex_bytes(std::string_view word, std::size_t max, const char* what) const {
    // An odd number of digits is refused, not padded, since it would be unclear which byte is the
    // short one.
    if (word.empty() || word.size() % 2 != 0 || word.size() / 2 > max)
        fail(std::string(what) + " must be 1 to " + std::to_string(max) + " bytes in hexadecimal, not " + shown(word));
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i < word.size(); i += 2) {
        const int high = platform::hex_digit(static_cast<unsigned char>(word[i]));
        const int low = platform::hex_digit(static_cast<unsigned char>(word[i + 1]));
        if (high < 0 || low < 0) fail(std::string(what) + " " + shown(word) + " is not hexadecimal");
        // The first digit is the high half: "3b" gives 3 << 4 | 11, which is 0x3B. A "0x" prefix
        // is not taken, as "x" is no hex digit.
        out.push_back(uint8_t(high << 4 | low));
    }
    return out;
}

std::optional<uint64_t> LineWords::size(std::string_view word, uint64_t max, const char* what) const {
    std::string_view count = word;
    uint64_t unit = 1;
    // A size in hexadecimal takes no unit.
    if (!has_hex_prefix(word)) {
        for (auto [suffix, factor] : {std::pair<std::string_view, uint64_t>{"KiB", 1024}, {"MiB", 1 << 20},
                                      {"K", 1024}, {"M", 1 << 20}}) {
            // Something must stand before the suffix, so a lone "K" stays whole and is then
            // refused as no number. "64K" leaves 64 with a unit of 1024.
            if (count.size() > suffix.size() && count.ends_with(suffix)) {
                count.remove_suffix(suffix.size());
                unit = factor;
                break;
            }
        }
    }
    uint64_t n = 0;
    switch (read_number(count, n)) {
    case Digits::not_digits: fail(std::string(what) + " " + shown(count) + " is not a number");
    case Digits::too_large: fail(std::string(what) + " " + shown(count) + " is too large");
    case Digits::ok: break;
    }
    // With a max of 100000, "97K" passes as 99328 and "98K" gives nullopt, since 100000 / 1024 is
    // 97. The caller words that error itself; a malformed count, or one beyond 64 bits, has
    // already thrown.
    if (n == 0 || n > max / unit) return std::nullopt;
    return n * unit;
}

}  // namespace orv7::hosts
