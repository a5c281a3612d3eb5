// The download job on a file: down_load() reads it (binary, or S-records)
// and sends it to an emulated device.
//
// Input: 8 bytes of settings, then the file.
//   [0] text input, trace, no device, fast mode, LBA path, transfer variant
//   [1] step size, fill pattern    [2] image size, target id
//   [3..6] vector address choice   [7] bank shift
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "console/banners.h"
#include "console/status_panel.h"
#include "state/records.h"
#include "state/settings.h"
#include "harness.h"
#include "image/transfer.h"
#include "jobs/jobs.h"

using namespace orv7;

namespace {

constexpr std::string_view table_text =
    "adapter 0 emulated bus\n"
    "target 0:0 orv7\n"
    "target 0:1 orv7 memory=4K\n"
    "target 0:2 orv7 memory=1M\n"
    "fault 0:2 0x3b 3 status=2 sense=700005000000000A00000000240000000000\n"
    "fault 0:2 0x3b 5 adapter=0x11\n"
    "fault 0:2 0x3b 6 status=8\n"
    "fault 0:2 0x2a 2 request=0x82\n";

// Image sizes near the places where the transfer ends its image.
constexpr std::array<uint32_t, 16> rom_sizes = {
    0x80000, 0x8100, 0x8200, 0x9000, 0x10000, 0x8000, 0x4000, 0x8400,
    16,      0x8040, 0x20000, 0x1000000, 0x1000001, 0x80000000u, 0x8800, 0xC000,
};
constexpr std::array<uint32_t, 7> vector_addresses = {0x8000, 0, 0x100, 0x7F00, 0x8100, 0x10000, 0xFFFFFFFFu};
constexpr std::array<uint16_t, 8> variants = {0, 1, 2, 4, 8, 10, 0, 1};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    fuzz::fresh_program();
    fuzz::use_manager(fuzz::table_once(table_text));

    test::TestRun& run = fuzz::program();
    state::RunSettings& s = run.settings;
    // As /D leaves them, then the fuzzed side settings.
    s.job_type = 2;
    s.fast_mode = 1;
    s.no_srec_output = 1;
    s.binary_input = (data[0] & 1) ? 0 : 1;
    s.trace_data = (data[0] >> 1) & 1;
    s.no_device = (data[0] >> 2) & 1;
    s.fast_mode = (data[0] >> 3) & 1;
    s.write_by_lba = (data[0] >> 4) & 1;
    s.transfer_variant = variants[(data[0] >> 5) & 7];
    s.step_size = uint16_t(256u << ((data[1] & 7) % 7));
    s.fill_byte = uint16_t(data[1] >> 3);
    s.rom_size = rom_sizes[data[2] % rom_sizes.size()];
    s.scsi_id = uint16_t(data[2] >> 5);
    const uint8_t v = data[3] % 8;
    s.vector_address = v < vector_addresses.size()
                           ? vector_addresses[v]
                           : uint32_t(data[4]) << 16 | uint32_t(data[5]) << 8 | data[6];
    s.address_shift_mode = uint16_t(data[7] % 3);
    s.address_shift = uint32_t(data[7] >> 2) << 16;
    run.names.input_names[0] = "input.bin";
    fuzz::write_file("input.bin", std::string_view(reinterpret_cast<const char*>(data) + 8, size - 8));

    image::Transfer& engine = run.engine();
    const int code = fuzz::run_to_end([&] {
        // The driver's steps around the job.
        console::show_title(2);
        engine.panel.show_run_panel(engine.transfer.block_address);
        engine.panel.show_mode();
        jobs::down_load(engine);
        engine.panel.show_totals();
    }).message;
    switch (code) {
    case -1: case 4: case 16: case 19: case 28: case 29: case 34: case 36: break;
    default: fuzz::violated("the download ended with an unexpected code");
    }
    if (code == -1 && engine.transfer.commits == 0) fuzz::violated("the download returned without a commit");
    return 0;
}
