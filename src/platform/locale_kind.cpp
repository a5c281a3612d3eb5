#include "platform/locale_kind.h"

#include <langinfo.h>

#include <cctype>
#include <clocale>
#include <optional>
#include <string>

namespace orv7::platform {

namespace {

std::optional<LocaleKind> kind_set;

// Upper case, without the '-' and '_' that systems spell these names with
// or without ("UTF-8", "utf8", "SHIFT_JIS", "Shift-JIS").
std::string normalised(std::string_view name) {
    std::string out;
    for (char c : name)
        if (c != '-' && c != '_') out += char(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

LocaleKind environment_kind() {
    const char* before = std::setlocale(LC_CTYPE, nullptr);
    const std::string previous = before ? before : "C";
    std::setlocale(LC_CTYPE, "");
    const char* codeset = nl_langinfo(CODESET);
    const LocaleKind kind = locale_kind_of_codeset(codeset ? codeset : "");
    std::setlocale(LC_CTYPE, previous.c_str());
    return kind;
}

}  // namespace

LocaleKind locale_kind_of_codeset(std::string_view codeset) {
    const std::string name = normalised(codeset);
    if (name == "UTF8") return LocaleKind::utf8;
    // The marks and arrows of the program's texts have the same two bytes
    // in every one of these.
    for (const char* cp932 : {"SHIFTJIS", "SJIS", "SHIFTJISX0213", "CP932", "WINDOWS31J", "MSKANJI", "IBM943"})
        if (name == cp932) return LocaleKind::cp932;
    return LocaleKind::other;
}

LocaleKind locale_kind() {
    if (!kind_set) kind_set = environment_kind();
    return *kind_set;
}

void set_locale_kind(LocaleKind kind) { kind_set = kind; }

}  // namespace orv7::platform
