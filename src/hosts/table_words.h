// The words of one manager table line: numbers, sizes, durations, hex bytes
// and KEY=VALUE words.  The table reader and every backend read their words
// with these, so a word means the same wherever it stands; a word that does
// not fit is refused with the table's file and the line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv7::hosts {

// Host adapter numbers and target ids run from 0 to these.
constexpr int max_adapter_number = 15;
constexpr int max_target_id = 15;

// A word as it may be quoted in a message: control bytes are not echoed,
// and a long word is cut short.
std::string shown(std::string_view word);

// The value after "KEY=" when `word` starts with it.
std::optional<std::string_view> value_of(std::string_view word, std::string_view key);

class LineWords {
public:
    LineWords(std::string file, int line) : file_(std::move(file)), line_(line) {}

    // Throws TableError for this line.
    [[noreturn]] void fail(const std::string& problem) const;
    int line() const { return line_; }

    // A decimal number within [lo, hi].
    uint64_t decimal(std::string_view word, uint64_t lo, uint64_t hi, const char* what) const;
    // A number in decimal, or in hexadecimal after "0x", within [lo, hi].
    uint64_t number(std::string_view word, uint64_t lo, uint64_t hi, const char* what) const;
    // A byte given as 0xHH or in decimal.
    uint8_t byte(std::string_view word, const char* what) const;
    // An opcode: always hexadecimal, as 0x3b.
    uint8_t opcode(std::string_view word) const;
    // "A:T": adapter number and target id.
    std::pair<int, int> address(std::string_view word) const;
    // "KEY=VALUE" split at its first '='.
    std::pair<std::string_view, std::string_view> key_value(std::string_view word) const;
    // A decimal count with a unit: "5ms", "300s", "2min"; at most `max`.
    std::chrono::microseconds duration(std::string_view word, std::chrono::microseconds max, const char* what) const;
    // 1 to `max` bytes as pairs of hex digits, as "7000050000".
    std::vector<uint8_t> hex_bytes(std::string_view word, std::size_t max, const char* what) const;
    // A size in bytes: a number, or a decimal count with K, M, KiB or MiB.
    // nullopt when it is 0 or above `max`; the count is judged before the
    // unit applies, so a huge count cannot wrap round to a small size.
    std::optional<uint64_t> size(std::string_view word, uint64_t max, const char* what) const;

private:
    uint64_t in_range(std::string_view word, uint64_t value, uint64_t lo, uint64_t hi, const char* what) const;

    std::string file_;
    int line_;
};

}  // namespace orv7::hosts
