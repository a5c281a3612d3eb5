// Run settings and file names: what the option parser fills and every job
// reads, and the run mode the keys change while a job runs.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace orv7::state {

// The jobs by the numbers the option parser gives them.
enum JobType : uint16_t {
    job_usage = 0,
    job_download = 2,
    job_upload = 3,
    job_disk_write = 4,
    job_disk_read = 5,
    job_vector_load = 7,
};

struct RunSettings {
    uint16_t job_type = job_usage;
    uint16_t scsi_id = 0;
    uint16_t no_device = 0;
    uint16_t fast_mode = 0;
    uint16_t mode_mark_pending = 1;
    uint16_t trace_data = 0;
    uint16_t trace_revision = 0;
    uint16_t read_by_lba = 0;
    uint16_t write_by_lba = 0;
    uint16_t binary_input = 0;
    uint16_t binary_output = 0;
    uint16_t no_srec_output = 0;
    uint16_t write_header = 0;
    uint16_t skip_below_vector = 0;
    uint16_t srec_type = 2;
    uint16_t disk_area = 1;
    uint16_t step_size = 256;
    uint32_t rom_size = 524288;
    uint32_t vector_address = 32768;
    uint32_t odc_address = 393216;
    uint16_t address_shift_mode = 0;
    uint32_t address_shift = 0;
    uint16_t buffer_id = 32;
    uint16_t buffer_mode = 5;
    uint16_t oem_code = 0;
    uint16_t transfer_variant = 0;
    uint16_t fill_byte = 0;
    uint16_t no_odc_checksum = 0;
    uint16_t no_odc_stamp = 0;
    uint16_t no_total_checksum = 0;
    uint16_t revision_given = 0;
    std::array<char, 5> firmware_revision{};   // four characters and a terminator

    bool operator==(const RunSettings&) const = default;
};

// What changes while a job runs: the keys' fast/normal and trace toggles,
// and the transfer's note that the ODC checksum no longer applies.  It
// starts from the switches (/F, /TD, /TS, ...); the status panel owns it.
struct RunMode {
    uint16_t fast_mode = 0;
    uint16_t mode_mark_pending = 1;
    uint16_t trace_data = 0;
    uint16_t trace_revision = 0;
    uint16_t no_odc_checksum = 0;

    bool operator==(const RunMode&) const = default;
};

// The run mode as the switches leave it.
constexpr RunMode run_mode_of(const RunSettings& s) {
    return RunMode{s.fast_mode, s.mode_mark_pending, s.trace_data, s.trace_revision, s.no_odc_checksum};
}

// File names are kept whole; the tables keep their slots.
struct FileNames {
    std::array<std::string, 6> input_names;
    std::array<std::string, 2> output_names;   // 0: S-record output, 1: binary output
    std::string revision_file_name;

    bool operator==(const FileNames&) const = default;
};

// The default name of every slot.
FileNames default_names();

}  // namespace orv7::state
