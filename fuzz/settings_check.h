// The ranges the option parser promises to the rest of the program: every
// job reads these settings without checking them again.
#pragma once

#include "state/settings.h"
#include "harness.h"

namespace orv7::fuzz {

// Takes the settings as they stand after a parse, whether or not the word was accepted, and
// reports the first rule broken by its field's name.
inline void check_settings(const state::RunSettings& s) {
    auto flag = [](uint16_t v) { return v == 0 || v == 1; };
    switch (s.job_type) {
    case 0: case 2: case 3: case 4: case 5: case 7: break;
    default: violated("job_type outside 0, 2, 3, 4, 5, 7");
    }
    if (s.scsi_id > 7) violated("scsi_id above 7");
    // 256 doubled up to six times, so 300 and 32768 are both refused.
    switch (s.step_size) {
    case 256: case 512: case 1024: case 2048: case 4096: case 8192: case 16384: break;
    default: violated("step_size not one of the seven block sizes");
    }
    for (uint16_t f : {s.no_device, s.fast_mode, s.mode_mark_pending, s.trace_data, s.trace_revision,
                       s.read_by_lba, s.write_by_lba, s.binary_input, s.binary_output, s.no_srec_output,
                       s.write_header, s.skip_below_vector, s.no_odc_checksum, s.no_odc_stamp,
                       s.no_total_checksum, s.revision_given})
        if (!flag(f)) violated("a flag holds neither 0 nor 1");
    if (s.srec_type < 1 || s.srec_type > 3) violated("srec_type outside 1-3");
    if (s.disk_area < 1 || s.disk_area > 4) violated("disk_area outside 1-4");
    if (s.address_shift_mode > 2) violated("address_shift_mode outside 0-2");
    // One byte hh moved up 16 bits: 0x12 gives 0x120000, and 0xFF gives the upper limit 0xFF0000.
    if (s.address_shift % 65536 != 0 || s.address_shift > 0xFF0000) violated("address_shift not hh x 65536");
    if (s.buffer_id > 0xFF || s.buffer_mode > 0xFF || s.oem_code > 0xFF || s.fill_byte > 0xFF)
        violated("a byte setting above 0xFF");
    // The same with 12 bits: hh = 0xFF gives the limit 0xFF000.
    if (s.odc_address % 4096 != 0 || s.odc_address > 0xFF000) violated("odc_address not hh x 4096");
    switch (s.transfer_variant) {
    case 0: case 1: case 2: case 4: case 8: case 10: break;
    default: violated("transfer_variant outside 0, 1, 2, 4, 8, 10");
    }
    // A power of two shares no bit with the number below it: 0x80000 & 0x7FFFF is 0, but 0x9000 &
    // 0x8FFF is 0x8000. Zero would pass that test, so it is refused by itself.
    if (s.rom_size == 0 || s.rom_size > 0x80000000u || (s.rom_size & (s.rom_size - 1)) != 0)
        violated("rom_size not one of the size texts");
    if (s.firmware_revision[4] != '\0') violated("firmware_revision lost its terminator");
    // The four characters count only once a revision was given; until then just the terminator is
    // checked.
    if (s.revision_given == 1)
        for (int i = 0; i < 4; ++i) {
            const char c = s.firmware_revision[std::size_t(i)];
            if (c != ' ' && (c < 'A' || c > 'Z')) violated("firmware_revision holds other than capitals and blanks");
        }
}

}  // namespace orv7::fuzz
