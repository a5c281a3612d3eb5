#include "platform/screen.h"

#include <iconv.h>
#include <langinfo.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/late_failures.h"
#include "platform/locale_kind.h"

namespace orv7::platform {

namespace {

// A write to standard output failed: later bytes would land out of order,
// if at all.
bool standard_output_failed = false;

constexpr int screen_columns = 80;
constexpr std::size_t flush_threshold = 1 << 16;

bool locale_is_utf8() { return locale_kind() == LocaleKind::utf8; }

bool all_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// The double-byte characters of the program's own texts (the marks of the
// end line, the arrows of the usage screen and the panel): converted
// without loading the system's CP932 converter, which a start-up would
// otherwise spend most of its time on.
struct KnownCharacter {
    unsigned char lead, trail;
    std::string_view utf8;
};
constexpr KnownCharacter program_characters[] = {
    {0x81, 0x7E, "\xC3\x97"},       // multiplication sign
    {0x81, 0x9B, "\xE2\x97\x8B"},   // white circle
    {0x81, 0xA8, "\xE2\x86\x92"},   // rightwards arrow
    {0x81, 0xAB, "\xE2\x86\x93"},   // downwards arrow
};

// Converts text whose characters are all ASCII or in program_characters;
// false (with `out` unspecified) for any other text.
bool convert_known(std::string_view cp932, std::string& out) {
    out.reserve(cp932.size() + cp932.size() / 2);
    for (std::size_t i = 0; i < cp932.size(); ++i) {
        const auto c = static_cast<unsigned char>(cp932[i]);
        if (c < 0x80) {
            out += char(c);
            continue;
        }
        if (i + 1 >= cp932.size()) return false;
        const auto t = static_cast<unsigned char>(cp932[i + 1]);
        const KnownCharacter* found = nullptr;
        for (const KnownCharacter& k : program_characters)
            if (k.lead == c && k.trail == t) found = &k;
        if (!found) return false;
        out += found->utf8;
        ++i;
    }
    return true;
}

}  // namespace

std::string cp932_to_utf8_by_system(std::string_view cp932) {
    static iconv_t cd = iconv_open("UTF-8", "CP932");
    std::string out;
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        for (unsigned char c : cp932) out += c < 0x80 ? char(c) : '?';
        return out;
    }
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    std::vector<char> input(cp932.begin(), cp932.end());
    char* in = input.data();
    std::size_t in_left = input.size();
    char chunk[256];
    while (in_left > 0) {
        char* o = chunk;
        std::size_t o_left = sizeof chunk;
        std::size_t r = iconv(cd, &in, &in_left, &o, &o_left);
        out.append(chunk, sizeof chunk - o_left);
        if (r == static_cast<std::size_t>(-1)) {
            if (errno == E2BIG) continue;
            // A byte that names no character (or a lead byte cut off): show '?'.
            out += '?';
            ++in;
            --in_left;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    return out;
}

std::string cp932_to_utf8(std::string_view cp932) {
    if (all_ascii(cp932)) return std::string(cp932);
    std::string out;
    if (convert_known(cp932, out)) return out;
    return cp932_to_utf8_by_system(cp932);
}

std::string vformat(const char* fmt, va_list args) {
    // The screen's short texts are formatted once, on the stack; only a
    // longer one is measured and formatted again.
    char small[256];
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n <= 0) return {};
    if (std::size_t(n) < sizeof small) return std::string(small, std::size_t(n));
    std::string s(std::size_t(n) + 1, '\0');
    std::vsnprintf(s.data(), s.size(), fmt, args);
    s.resize(std::size_t(n));
    return s;
}

std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string s = vformat(fmt, args);
    va_end(args);
    return s;
}

Screen::Screen() : utf8_(locale_is_utf8()) { shadow_.set_utf8(utf8_); }

Screen& screen() {
    static Screen instance;
    return instance;
}

void Screen::reset() {
    buffer_.clear();
    column_ = 0;
    mode_ = OutputMode::screen;
    shadow_.clear();
}

// Expands tabs to blanks up to the next tab stop and follows the column.
void Screen::advance(std::string_view shown, bool program_text) {
    std::string expanded;
    expanded.reserve(shown.size());
    // Converted to UTF-8, a double-byte character takes one column of a
    // Linux terminal instead of two on the DOS screen: count it so.
    const bool narrow_double_bytes = program_text && utf8_;
    bool trail_byte = false;
    for (char ch : shown) {
        if (trail_byte) {
            trail_byte = false;
            expanded += ch;
            if (!narrow_double_bytes) ++column_;
            continue;
        }
        const unsigned char byte = static_cast<unsigned char>(ch);
        if (program_text && ((byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC)))
            trail_byte = true;
        switch (ch) {
        case '\t': {
            int blanks = 8 - column_ % 8;
            if (column_ + blanks > screen_columns) blanks = screen_columns - column_;
            for (int i = 0; i < blanks; ++i) expanded += ' ';
            if (blanks > 0) column_ += blanks;
            break;
        }
        case '\n':
        case '\r':
            expanded += ch;
            column_ = 0;
            break;
        case '\a':
            expanded += ch;
            break;
        default:
            expanded += ch;
            ++column_;
            break;
        }
    }
    put(program_text && utf8_ ? cp932_to_utf8(expanded) : expanded);
}

void Screen::text(std::string_view cp932) {
    if (mode_ == OutputMode::screen) advance(cp932, true);
}

void Screen::textf(const char* fmt, ...) {
    if (mode_ != OutputMode::screen) return;
    va_list args;
    va_start(args, fmt);
    std::string s = vformat(fmt, args);
    va_end(args);
    advance(s, true);
}

void Screen::raw(std::string_view bytes) {
    if (mode_ == OutputMode::screen) advance(bytes, false);
}

void Screen::control(std::string_view sequence) {
    if (mode_ == OutputMode::screen) put(sequence);
}

std::string Screen::program_text(std::string_view cp932) const {
    return utf8_ ? cp932_to_utf8(cp932) : std::string(cp932);
}

void Screen::line(std::string_view bytes) {
    if (mode_ != OutputMode::plain) return;
    std::string shown(bytes);
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    shown += '\n';
    put(shown);
    // A log or a pipe sees each event as it happens.
    flush();
}

void Screen::put(std::string_view bytes) {
    if (mode_ == OutputMode::screen) shadow_.feed(bytes);
    buffer_.append(bytes);
    if (buffer_.size() >= flush_threshold) flush();
}

void Screen::redraw() {
    if (mode_ != OutputMode::screen) return;
    // Whatever waits goes out first: the shadow has seen it already.
    buffer_.append(shadow_.drawing());
    flush();
}

void Screen::flush_if_due() {
    if (buffer_.empty()) return;
    using namespace std::chrono;
    const long long now =
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    if (buffer_.size() >= 4096 || now - last_flush_ms_ >= 20) {
        flush();
        last_flush_ms_ = now;
    }
}

void Screen::held_line(std::string_view bytes) {
    holding_lines_ = true;
    line(bytes);
    holding_lines_ = false;
}

void Screen::flush() {
    if (buffer_.empty() || holding_lines_) return;
    if (sink_) sink_->append(buffer_);
    else write_standard_output(buffer_);
    buffer_.clear();
}

bool write_standard_output(std::string_view bytes) {
    if (standard_output_failed) return false;
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A descriptor left non-blocking by whoever shares it: wait for room.
            struct pollfd room{STDOUT_FILENO, POLLOUT, 0};
            if (::poll(&room, 1, -1) >= 0 || errno == EINTR) continue;
        }
        if (n <= 0) {
            // A write of nothing with no error cannot go on either.
            const int error = n < 0 ? errno : ENOSPC;
            standard_output_failed = true;
            note_late_failure(std::string("standard output: ") + std::strerror(error));
            return false;
        }
        p += n;
        left -= std::size_t(n);
    }
    return true;
}

void reset_standard_output() { standard_output_failed = false; }

}  // namespace orv7::platform
