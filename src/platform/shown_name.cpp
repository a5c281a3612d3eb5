/*
 * Copies a name byte by byte, putting one "?" for each control character and leaving all other
 * bytes unchanged.
 */
#include "platform/shown_name.h"

namespace orv7::platform {

std::string shown_name(std::string_view name) {
    std::string shown;
    shown.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F) {
            shown += '?';
        } else if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
            shown += '?';   // U+0080-U+009F: C1 controls, CSI among them
            // The pair gives a single "?". A byte 0x80-0x9F without 0xC2 before it is kept, as it
            // may belong to a longer character.
            ++i;
        } else {
            shown += char(c);
        }
    }
    return shown;
}

}  // namespace orv7::platform
