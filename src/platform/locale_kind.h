// The character set of the locale a run was started in, as the program
// needs to know it: UTF-8, code page 932 (the program's own texts are in
// it), or another one (C, ISO-8859-x, EUC-JP, ...).
#pragma once

#include <string_view>

namespace orv7::platform {

enum class LocaleKind {
    utf8,
    cp932,   // Shift JIS and its variants: the program's texts need no converting
    other,
};

// The kind of a character set named as nl_langinfo(CODESET) names it.
LocaleKind locale_kind_of_codeset(std::string_view codeset);

// The kind of the environment's LC_CTYPE, read once (the program itself
// runs in the "C" locale).
LocaleKind locale_kind();
// For tests: the kind later calls give.  The screen's converting is set on
// its own (Screen::set_utf8).
void set_locale_kind(LocaleKind kind);

}  // namespace orv7::platform
