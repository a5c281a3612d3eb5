// A name as the screen and the reason lines show it.  The host adapters
// name devices and table words with it as the console does with files, so
// both halves of the program show a name the same way.
#pragma once

#include <string>
#include <string_view>

#include "platform/locale_kind.h"

namespace orv7::platform {

// The name with every byte that could drive the terminal shown as "?", so
// that a name cannot: C0 controls and DEL always; and, by the character set
// of the locale, in UTF-8 the C1 controls (U+0080-U+009F, as UTF-8); in
// code page 932 every byte that is no character of it (a lead byte stands
// only before a valid trail byte, and 0x80, 0xA0 and 0xFD-0xFF stand for
// nothing); in any other (C, ISO-8859-x) the bytes 0x80-0x9F, which an
// 8-bit terminal takes for C1 controls (0x9B for CSI).  The files
// themselves use the real name.
std::string shown_name(std::string_view name);
// The same for the character set `kind`.
std::string shown_name(std::string_view name, LocaleKind kind);

// A name, a header text or a device's words (bytes of the locale's
// character set) for a JSON text, which is UTF-8: in a code page 932 locale
// converted, every byte that is no character becoming U+FFFD; in any other
// locale as it is (the JSON writer makes what is no UTF-8 U+FFFD).
std::string json_text(std::string_view text);
std::string json_text(std::string_view text, LocaleKind kind);

}  // namespace orv7::platform
