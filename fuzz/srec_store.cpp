// The S-record reader and the block store, on each job's filter: lines are
// read from a file in pieces as the jobs read them, decoded by chk_motolora
// and, when the job takes the record, stored (and sent to an emulated
// device) by store_data.
//
// Input: 8 bytes of settings, then the file.
//   [0] job (download, vector load, disk write), trace, LBA path, no device,
//       fast mode, bank shift mode
//   [1] step size, fill pattern    [2] image size, target id
//   [3] bank shift                 [4..7] vector address (big-endian)
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "console/status_panel.h"
#include "state/records.h"
#include "state/settings.h"
#include "header/download_header.h"
#include "harness.h"
#include "image/srec_reader.h"
#include "image/transfer.h"
#include "jobs/job_steps.h"
#include "platform/files.h"
#include "scsi/commands.h"

using namespace orv7;

namespace {

constexpr std::string_view table_text =
    "adapter 0 emulated bus\n"
    "target 0:0 orv7\n"
    "target 0:1 orv7 memory=4K\n"
    "target 0:2 orv7 memory=1M\n"
    "fault 0:2 0x3b 2 status=2 sense=700005000000000A00000000240000000000\n"
    "fault 0:2 0x2a 3 adapter=0x11\n";

// Image sizes near the places where the stores end their images.
constexpr std::array<uint32_t, 16> rom_sizes = {
    0x80000, 0x8100, 0x8200, 0x9000, 0x10000, 0x8000, 0x4000, 0x4100,
    16,      0x100,  0x20000, 0x1000000, 0x80000000u, 0x200, 0xFFFFFFFFu, 0x8010,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    fuzz::fresh_program();
    fuzz::use_manager(fuzz::table_once(table_text));

    test::TestRun& run = fuzz::program();
    state::RunSettings& s = run.settings;
    static constexpr uint16_t jobs[3] = {2, 7, 4};
    s.job_type = jobs[(data[0] & 3) % 3];
    s.trace_data = (data[0] >> 2) & 1;
    s.write_by_lba = (data[0] >> 3) & 1;
    s.no_device = (data[0] >> 4) & 1;
    s.fast_mode = (data[0] >> 5) & 1;
    s.address_shift_mode = uint16_t((data[0] >> 6) % 3);
    s.step_size = uint16_t(256u << ((data[1] & 7) % 7));
    s.fill_byte = uint16_t(data[1] >> 3);
    s.rom_size = rom_sizes[data[2] % rom_sizes.size()];
    s.scsi_id = uint16_t(data[2] >> 5);
    s.address_shift = uint32_t(data[3]) << 16;
    s.vector_address = uint32_t(data[4]) << 24 | uint32_t(data[5]) << 16 | uint32_t(data[6]) << 8 | data[7];
    s.no_srec_output = 1;
    if (s.job_type == 4) s.step_size = 4096;   // the run panel's block size for the disk write
    fuzz::write_file("input.mot", std::string_view(reinterpret_cast<const char*>(data) + 8, size - 8));

    image::Transfer& engine = run.engine();
    auto& t = engine.transfer;
    const int code = fuzz::run_to_end([&] {
        header::read_rev(run.records(), t, run.panel(), nullptr);
        if (s.job_type == 7) {
            // The vector load sends its header alone and packs records from 0.
            uint16_t r = scsi::write_buffer(run.aspi, s.scsi_id, s.buffer_mode, s.buffer_id, 0, 64);
            (void)r;
            t.fill_position = 0;
            t.block_address = 64;
        }
        engine.fill_image(0, 2u * s.step_size, s.fill_byte);

        platform::InputFile text;
        if (!text.open("input.mot")) fuzz::violated("cannot open the input");
        char piece[state::line_piece_size];
        while (jobs::read_piece(engine, text, piece, "[fuzz]")) {
            if (piece[0] == 'S') {
                const uint16_t type = image::chk_motolora(engine, piece);
                const uint32_t a = t.record_address;
                const bool taken = s.job_type == 2   ? a >= 0x8000
                                   : s.job_type == 7 ? a < 0x4000
                                                     : a >= s.vector_address;
                if (type >= 1 && type <= 3 && taken) {
                    engine.store_data(type, piece);
                    // A block goes out as soon as it is full: the buffer
                    // never holds more than one.
                    if (t.fill_position >= s.step_size) fuzz::violated("fill_position reached step_size");
                }
            }
            if (run.panel().mode().fast_mode == 0) jobs::show_reading();
        }
        jobs::close_input(text, "input.mot");
    }).message;
    switch (code) {
    case -1: case 4: case 16: case 28: case 29: case 34: break;
    default: fuzz::violated("the S-record path ended with an unexpected code");
    }
    return 0;
}
