/*
 * Draws the start of a buffer as two rows of sixteen hex bytes under a heading.
 */
#include "console/trace_dump.h"

#include "console/screen_control.h"

namespace orv7::console {

void dump_data(std::span<const uint8_t> image_buffer) {
    set_color(cyan);
    locate(10, 20);
    text("DUMP data\n");
    set_color(yellow);
    locate(10, 21);
    text("00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 0123456789ABCDEF\n");
    for (int r = 0; r < 2; ++r) {
        set_color(green);
        locate(10, int16_t(22 + r));
        textf("%04lX: ", static_cast<unsigned long>(r * 16));
        for (int j = 0; j < 16; ++j) {
            set_color(green);
            locate(int16_t(10 + 3 * j), int16_t(22 + r));
            // The index runs from 0 to 31 unchecked: r = 1, j = 2 reads byte 18 and prints it at
            // column 16, row 23.
            textf("%02X ", unsigned(image_buffer[std::size_t(r * 16 + j)]));
        }
    }
}

}  // namespace orv7::console
