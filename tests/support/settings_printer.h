// The run settings field by field, for failure messages.  The verdict is
// always the record's own operator==, so no field goes uncompared; the field
// list only makes the difference readable, and the structured binding below
// stops compiling when a field is added until the list names it too.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "state/settings.h"

namespace orv7::test {

inline std::vector<std::pair<const char*, std::string>> settings_fields(const state::RunSettings& s) {
    const auto& [job_type, scsi_id, no_device, fast_mode, mode_mark_pending, trace_data, trace_revision,
                 read_by_lba, write_by_lba, binary_input, binary_output, no_srec_output, write_header,
                 skip_below_vector, srec_type, disk_area, step_size, rom_size, vector_address, odc_address,
                 address_shift_mode, address_shift, buffer_id, buffer_mode, oem_code, transfer_variant, fill_byte,
                 no_odc_checksum, no_odc_stamp, no_total_checksum, revision_given, firmware_revision] = s;
    std::vector<std::pair<const char*, std::string>> out;
    auto number = [&](const char* name, auto value) { out.emplace_back(name, std::to_string(+value)); };
    number("job_type", job_type);
    number("scsi_id", scsi_id);
    number("no_device", no_device);
    number("fast_mode", fast_mode);
    number("mode_mark_pending", mode_mark_pending);
    number("trace_data", trace_data);
    number("trace_revision", trace_revision);
    number("read_by_lba", read_by_lba);
    number("write_by_lba", write_by_lba);
    number("binary_input", binary_input);
    number("binary_output", binary_output);
    number("no_srec_output", no_srec_output);
    number("write_header", write_header);
    number("skip_below_vector", skip_below_vector);
    number("srec_type", srec_type);
    number("disk_area", disk_area);
    number("step_size", step_size);
    number("rom_size", rom_size);
    number("vector_address", vector_address);
    number("odc_address", odc_address);
    number("address_shift_mode", address_shift_mode);
    number("address_shift", address_shift);
    number("buffer_id", buffer_id);
    number("buffer_mode", buffer_mode);
    number("oem_code", oem_code);
    number("transfer_variant", transfer_variant);
    number("fill_byte", fill_byte);
    number("no_odc_checksum", no_odc_checksum);
    number("no_odc_stamp", no_odc_stamp);
    number("no_total_checksum", no_total_checksum);
    number("revision_given", revision_given);
    // Every byte, the terminator's too: a byte that is not printable shows as \xNN.
    std::string text = "\"";
    for (char c : firmware_revision) {
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02X", unsigned(uint8_t(c)));
        text += c >= 0x20 && c < 0x7F && c != '"' && c != '\\' ? std::string(1, c) : std::string(hex);
    }
    out.emplace_back("firmware_revision", text + "\"");
    return out;
}

// For EXPECT_PRED_FORMAT2: the two records are equal as RunSettings::operator==
// says; on a difference, the fields that differ with both values.
inline ::testing::AssertionResult same_settings(const char* got_text, const char* want_text,
                                                const state::RunSettings& got, const state::RunSettings& want) {
    if (got == want) return ::testing::AssertionSuccess();
    const auto got_fields = settings_fields(got);
    const auto want_fields = settings_fields(want);
    auto failure = ::testing::AssertionFailure() << got_text << " differs from " << want_text << ":";
    for (std::size_t i = 0; i < got_fields.size(); ++i)
        if (got_fields[i].second != want_fields[i].second)
            failure << " " << got_fields[i].first << " is " << got_fields[i].second << ", want "
                    << want_fields[i].second << ";";
    return failure;
}

}  // namespace orv7::test

namespace orv7::state {

// How GoogleTest prints a whole record (found by argument-dependent lookup).
inline void PrintTo(const RunSettings& s, std::ostream* os) {
    *os << "{";
    for (const auto& [name, value] : test::settings_fields(s)) *os << " " << name << "=" << value;
    *os << " }";
}

}  // namespace orv7::state
