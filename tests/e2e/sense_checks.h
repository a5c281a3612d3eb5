// The CHECK CONDITIONs the tests have the emulated devices return, by name:
// the fault rule's sense bytes and what each view of the failure shows are
// made from one place, and expect_check says which key and code a view
// carries.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "support/screen_grid.h"

namespace orv7::test {

// Sense keys and additional sense codes (with qualifier 0 unless told).
namespace sense {
enum Key : uint8_t { not_ready = 0x2, medium_error = 0x3, illegal_request = 0x5, unit_attention = 0x6 };
enum Code : uint8_t {
    write_error = 0x0C, unrecovered_read_error = 0x11, invalid_field_in_cdb = 0x24, power_on_or_reset = 0x29,
    medium_not_present = 0x3A,
};
}  // namespace sense

struct Check {
    uint8_t key;
    uint8_t asc;
    uint8_t ascq = 0;
};

constexpr Check invalid_field{sense::illegal_request, sense::invalid_field_in_cdb};
constexpr Check no_medium{sense::not_ready, sense::medium_not_present};
constexpr Check write_failed{sense::medium_error, sense::write_error};
// Qualifier 2: "write error - auto reallocation failed".
constexpr Check write_failed_no_reallocation{sense::medium_error, sense::write_error, 0x02};
constexpr Check read_failed{sense::medium_error, sense::unrecovered_read_error};
constexpr Check power_on{sense::unit_attention, sense::power_on_or_reset};

// The 18 bytes of fixed-format sense data for `c`, each as two hex digits,
// with `separator` between them.
inline std::string sense_bytes(Check c, std::string_view separator = "") {
    uint8_t bytes[18] = {0x70, 0, c.key, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, c.asc, c.ascq, 0, 0, 0, 0};
    std::string out;
    for (std::size_t i = 0; i < sizeof bytes; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", bytes[i]);
        if (i > 0) out += separator;
        out += hex;
    }
    return out;
}

// A fault rule's outcome: CHECK CONDITION with that sense data.
// (Built by appending: GCC 12 at -O3 warns of overlap in a front insert.)
inline std::string check_condition(Check c) {
    std::string out = "status=2 sense=";
    out += sense_bytes(c);
    return out;
}

// A table's fault line: `rule` (e.g. "fault 0:4 0x3b *") answered with `c`.
inline std::string fault_line(std::string_view rule, Check c) {
    std::string out(rule);
    out += ' ';
    out += check_condition(c);
    out += '\n';
    return out;
}

// The command log's outcome of a command that ended so: "check=05/24/00".
inline std::string logged_check(Check c) {
    char text[24];
    std::snprintf(text, sizeof text, "check=%02X/%02X/%02X", c.key, c.asc, c.ascq);
    return text;
}

// A view of a failure carries key, code and qualifier of `c`: the plain
// output's "sense: 70 00 05 ..." line, the DUMP panel, or the run record's
// "sense" object (anything with ["key"], ["asc"] and ["ascq"]).
inline void expect_check(std::string_view sense_line, Check c) {
    std::string expected = "sense: ";
    expected += sense_bytes(c, " ");
    EXPECT_EQ(sense_line, expected);
}

// The panel's first row of sense bytes: row 22 from column 10, 16 bytes
// (the key in the third, code and qualifier in the 13th and 14th).
inline void expect_check(const ScreenGrid& grid, Check c) {
    const std::string first_row = sense_bytes(c, " ").substr(0, 16 * 3 - 1);
    EXPECT_EQ(grid.text_at(10, 22, first_row.size()), first_row) << grid.dump();
}

template <class Record>
    requires requires(const Record& r) { r["key"]; }
void expect_check(const Record& sense, Check c) {
    EXPECT_EQ(sense["key"], c.key) << sense;
    EXPECT_EQ(sense["asc"], c.asc) << sense;
    EXPECT_EQ(sense["ascq"], c.ascq) << sense;
}

}  // namespace orv7::test
