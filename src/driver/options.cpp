#include "driver/options.h"

#include <array>
#include <string_view>

#include "console/messages.h"
#include "console/reasons.h"
#include "console/screen_control.h"
#include "state/job_table.h"
#include "state/settings.h"
#include "console/hex.h"
#include "platform/hex_digits.h"

namespace orv7::driver {

namespace {

// after_end_line in program.cpp compares the end's tag with this very text to know that the parser
// refused, and then leaves the target unasked. The two must change together.
constexpr const char* tag = "[option]";

struct SizeText {
    std::string_view text;
    uint32_t bytes;   // the size in bits, divided by 8
};

// 64 bits wide because 16 * G is 2^34, past a uint32_t; only after the division by 8 does it fit,
// as 2^31 bytes.
constexpr uint64_t K = 1024, M = 1048576, G = 1073741824;
// The count must match the rows. A row too few would leave an entry with empty text, and a bare /S
// would match it and set a size of 0.
constexpr std::array<SizeText, 28> size_texts = {{
    {"128", 128 / 8},          {"256", 256 / 8},          {"512", 512 / 8},
    {"1K", 1 * K / 8},         {"2K", 2 * K / 8},         {"4K", 4 * K / 8},
    {"8K", 8 * K / 8},         {"16K", 16 * K / 8},       {"32K", 32 * K / 8},
    {"64K", 64 * K / 8},       {"128K", 128 * K / 8},     {"256K", 256 * K / 8},
    {"512K", 512 * K / 8},     {"1M", 1 * M / 8},         {"2M", 2 * M / 8},
    {"4M", 4 * M / 8},         {"8M", 8 * M / 8},         {"16M", 16 * M / 8},
    {"32M", 32 * M / 8},       {"64M", 64 * M / 8},       {"128M", 128 * M / 8},
    {"256M", 256 * M / 8},     {"512M", 512 * M / 8},     {"1G", uint32_t(1 * G / 8)},
    {"2G", uint32_t(2 * G / 8)}, {"4G", uint32_t(4 * G / 8)}, {"8G", uint32_t(8 * G / 8)},
    {"16G", uint32_t(16 * G / 8)},
}};

// What a step may be, for /STEP= with a wrong value or wrong digits.
constexpr std::string_view step_rule = "a step is two hex digits, one of 01 02 04 08 10 20 40";
constexpr std::string_view id_rule = "a target id is one digit, 0 to 7";

// A word longer than this is shown by its start: a reason stays one line.
constexpr std::size_t shown_length = 40;

bool is_hex(char c) { return platform::hex_digit(static_cast<unsigned char>(c)) >= 0; }

// The word as the old parser saw it: characters past the end read as the
// terminator.  `typed` is the word as the operator wrote it, for the reason.
struct Word {
    // A reference, so the string must outlive the Word and must already be upper-cased: the
    // prefixes and letters compared here are capitals.
    const std::string& s;
    std::string_view typed;
    // Lets the callers test w[2] or w[3] without a length check: in /F both read as the terminator
    // and match no letter or digit.
    char operator[](std::size_t i) const { return i < s.size() ? s[i] : '\0'; }
    bool starts(std::string_view prefix) const { return std::string_view(s).substr(0, prefix.size()) == prefix; }

    // "orv7dl: <word>: <rule>" on standard error: which word, and what
    // would have been taken.
    void say(std::string_view rule) const {
        // option cuts typed at 41 characters, one more than is shown, so a length above 40 still
        // tells that the word went on.
        std::string shown = typed.size() > shown_length ? std::string(typed.substr(0, shown_length)) + "..."
                                                        : std::string(typed);
        console::reason_line(console::shown_name(shown) + ": " + std::string(rule));
    }
    // The reason is said before exit_message because that call does not come back. Callers rely on
    // this and carry on after a check as if the word were good.
    [[noreturn]] void refuse(uint16_t code, std::string_view rule) const {
        say(rule);
        console::exit_message(code, tag);
    }
    // Two hex digits at i; anything else is said by `rule` and then refused
    // by to_hex, which shows the two characters.
    uint16_t hh(std::size_t i, std::string_view rule) const {
        // A missing digit counts as a wrong one: in /CODE=2 the second character reads as the
        // terminator, so the rule is said.
        if (!is_hex((*this)[i]) || !is_hex((*this)[i + 1])) say(rule);
        return console::to_hex_chars((*this)[i], (*this)[i + 1]);
    }
};

// Built from the table, so the refusal lists just the sizes that size_switch accepts.
std::string size_rule() {
    std::string rule = "a size in bits is one of";
    for (const SizeText& size : size_texts) {
        rule += ' ';
        rule += size.text;
    }
    return rule;
}

bool is_capital(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

void revision(state::RunSettings& s, const Word& w) {
    s.revision_given = 1;
    s.firmware_revision = {' ', ' ', ' ', ' ', '\0'};
    const std::string_view letters = std::string_view(w.s).substr(2);
    constexpr std::string_view rule = "a revision is 1 to 4 letters, A to Z";
    if (letters.empty() || letters.size() > 4) w.refuse(console::msg_abnormal_data_input, rule);
    const std::size_t first = 4 - letters.size();
    for (std::size_t i = 0; i < letters.size(); ++i) {
        if (!is_capital(letters[i])) w.refuse(console::msg_abnormal_data_input, rule);
        s.firmware_revision[first + i] = letters[i];
    }
}

// Checks the form of the word only; no setting keeps the model.
void model_text(const Word& w) {
    constexpr std::string_view rule = "a model is four digits 0 to 9, then up to three letters A to Z (/M1234ABC)";
    const std::string_view rest = std::string_view(w.s).substr(2);
    if (rest.size() < 4) w.refuse(console::msg_abnormal_data_input, rule);
    for (std::size_t i = 0; i < 4; ++i)
        if (!is_digit(rest[i])) w.refuse(console::msg_abnormal_data_input, rule);
    const std::size_t more = rest.size() - 4;
    if (more >= 1 && more <= 3)
        for (std::size_t i = 4; i < rest.size(); ++i)
            if (!is_capital(rest[i])) w.refuse(console::msg_abnormal_data_input, rule);
}

void vector_address(state::RunSettings& s, const Word& w) {
    uint32_t value = 0;
    for (std::size_t i = 6; i < w.s.size(); ++i) {
        const char c = w.s[i];
        if (is_digit(c)) value = value * 16 + uint32_t(c - '0');
        else if (c >= 'A' && c <= 'F') value = value * 16 + uint32_t(c - 'A' + 10);
    }
    s.vector_address = value;
}

void size_switch(state::RunSettings& s, const Word& w) {
    if (w.starts("/STEP=")) {
        const uint32_t step = uint32_t(w.hh(6, step_rule)) * 256;
        switch (step) {
        case 256: case 512: case 1024: case 2048: case 4096: case 8192: case 16384:
            s.step_size = uint16_t(step);
            break;
        default:
            w.refuse(console::msg_abnormal_data_input, step_rule);
        }
        return;
    }
    // The size decides how much is written to or read from a device: a
    // typo must not silently leave the default in force.
    const std::string_view work = std::string_view(w.s).substr(2);
    for (const SizeText& size : size_texts)
        if (work == size.text) {
            s.rom_size = size.bytes;
            return;
        }
    w.refuse(console::msg_abnormal_data_input, w.starts("/STEP") ? std::string(step_rule) + " (/STEP=hh)" : size_rule());
}

// /ID=d: one hex digit and nothing after it.  A digit that is none (or
// missing) is to_hex's; one above 7, or anything after the digit, names a
// target the operator did not mean.
uint16_t target_id(const Word& w) {
    if (!is_hex(w[4])) {
        w.say(id_rule);
        console::to_hex('0', uint16_t(int16_t(static_cast<signed char>(w[4]))));
    }
    // With '0' as the high digit the result is the one digit's value: /ID=A gives 10 and is
    // refused below. A good word such as /ID=4 is exactly five characters long.
    const uint16_t id = console::to_hex('0', uint16_t(w[4]));
    if (id > 7 || w.s.size() > 5) w.refuse(console::msg_scsi_id_abnormal, id_rule);
    return id;
}

// The job a switch chooses: the job table's row whose switch word begins
// the word (/DX is /D's, /KR3 is /KR's); /VECT= sets an address and
// chooses none.
const state::JobRow* chosen_job(const Word& w) {
    if (w.starts("/VECT=")) return nullptr;
    for (const state::JobRow& row : state::job_rows)
        if (w.starts(row.switch_word)) return &row;
    return nullptr;
}

// What choosing a job sets.  The X after a job's switch (/DX, /UX, /VX)
// runs it without a device.
void choose_job(state::RunSettings& s, const state::JobRow& job, const Word& w, const std::string& word) {
    const bool without_device = w[job.switch_word.size()] == 'X';
    switch (job.type) {
    case state::job_download:
        s.job_type = state::job_download;
        s.binary_input = 1;
        s.fast_mode = 1;
        if (without_device) s.no_device = 1;
        break;
    case state::job_upload:
        s.job_type = state::job_upload;
        s.write_header = 1;
        s.skip_below_vector = 1;
        s.fast_mode = 1;
        if (without_device) s.no_device = 1;
        break;
    case state::job_disk_write:
        s.job_type = state::job_disk_write;
        s.binary_input = 1;
        s.fast_mode = 1;
        break;
    case state::job_disk_read:
        // /KR alone keeps the area; /KR5, /KR0 or /KR12 once read area 1
        // without a word.
        if (word.size() > 3 && (word.size() > 4 || w[3] < '1' || w[3] > '4'))
            w.refuse(console::msg_option_abnormal, "a disk area is one digit, 1 to 4 (/KR1 ... /KR4)");
        if (w[3] >= '1' && w[3] <= '4') s.disk_area = uint16_t(w[3] - '0');
        s.job_type = state::job_disk_read;
        s.binary_input = 1;
        s.fast_mode = 1;
        s.no_srec_output = 0;
        s.binary_output = 1;
        s.write_header = 1;
        s.skip_below_vector = 1;
        s.step_size = 512;
        break;
    case state::job_vector_load:
        s.job_type = state::job_vector_load;
        s.binary_input = 0;
        if (without_device) s.no_device = 1;
        break;
    default:
        break;
    }
}

}  // namespace

void option(state::RunSettings& s, std::string& word) {
    if (!is_switch(word)) return;
    const std::string typed = word.substr(0, shown_length + 1);
    for (std::size_t i = 1; i < word.size(); ++i)
        if (word[i] >= 'a' && word[i] <= 'z') word[i] = char(word[i] - 'a' + 'A');
    const Word w{word, typed};
    if (w[2] == '/') w.refuse(console::msg_option_abnormal, "two switches run together: give each its own word");
    if (const state::JobRow* job = chosen_job(w)) {
        choose_job(s, *job, w, word);
        return;
    }

    switch (w[1]) {
    case '9':
    case '?':
    case 'A':
        break;
    case 'B':
        if (w[2] == 'A') s.address_shift_mode = 1;
        if (w[2] == 'S') s.address_shift_mode = 2;
        s.address_shift = uint32_t(w.hh(3, "an address shift is two hex digits, in 64 KiB (/BA12, /BS12)")) * 65536;
        break;
    case 'C':
        if (w.starts("/CODE=")) s.buffer_id = w.hh(6, "a buffer id is two hex digits (/CODE=20)");
        break;
    case 'F':
        if (w[2] == 'A' && w[3] == 'S' && w[4] == 'T') {
            s.fast_mode = 1;
            s.mode_mark_pending = 1;
        }
        if (w[2] == 'B') s.binary_output = 1;
        if (w[2] >= '1' && w[2] <= '3') s.srec_type = uint16_t(w[2] - '0');
        break;
    case 'H':
        s.write_header = 1;
        break;
    case 'I':
        if (w[2] == 'B') s.binary_input = 1;
        if (w[2] == 'T') s.binary_input = 0;
        if (w.starts("/ID=")) {
            // A refused id leaves scsi_id as it was.
            s.scsi_id = target_id(w);
        } else if (w.starts("/ID")) {
            // /ID4 once meant target 0 without a word: a download sent to
            // the wrong device can destroy it.
            w.refuse(console::msg_scsi_id_abnormal, "a target is named /ID=n, n one digit 0 to 7");
        }
        break;
    case 'J':
        s.skip_below_vector = 1;
        break;
    case 'K':   // a K that chooses no disk job
        break;
    case 'M':
        if (w.starts("/MODE=")) s.buffer_mode = w.hh(6, "a buffer mode is two hex digits (/MODE=05)");
        else model_text(w);
        break;
    case 'N':
        revision(s, w);
        break;
    case 'O':
        if (w.starts("/OEM=")) s.oem_code = w.hh(5, "an OEM code is two hex digits (/OEM=00)");
        else if (w.starts("/ODC=")) s.odc_address = uint32_t(w.hh(5, "an ODC address is two hex digits, in 4 KiB (/ODC=60)")) * 4096;
        break;
    case 'R':
        switch (w[2]) {
        case 'B': s.binary_output = 0; break;
        case 'H': s.write_header = 0; break;
        case 'J': s.skip_below_vector = 0; break;
        case 'C': s.no_odc_checksum = 1; break;
        case 'D': s.no_odc_stamp = 1; break;
        case 'S': s.no_srec_output = 1; break;
        case 'T': s.no_total_checksum = 1; break;
        default: break;
        }
        break;
    case 'S':
        size_switch(s, w);
        break;
    case 'T':
        if (w[2] == 'D') s.trace_data = 1;
        if (w[2] == 'R') s.read_by_lba = 1;
        if (w[2] == 'S') s.trace_revision = 1;
        if (w[2] == 'W') s.write_by_lba = 1;
        s.fast_mode = 0;
        break;
    case 'V':   // the vector load is chosen above
        vector_address(s, w);
        break;
    case 'X':
        switch (w[2]) {
        case '1': s.transfer_variant = 1; break;
        case '2': s.transfer_variant = 2; break;
        case '4': s.transfer_variant = 4; break;
        case '8': s.transfer_variant = 8; break;
        case 'M': s.transfer_variant = 10; break;
        default: break;
        }
        break;
    case 'Z':
        s.fill_byte = word.size() >= 4 ? w.hh(2, "a fill pattern is two hex digits (/Z05), or none (/Z)") : 0;
        break;
    default:
        w.refuse(console::msg_option_abnormal, "no such switch (orv7dl --help lists them)");
    }
}

void settle_settings(const state::JobRow& job, state::RunSettings& s) {
    if (job.files != state::JobFiles::srec_and_binary_output) s.no_srec_output = 1;
    if (job.files == state::JobFiles::input) s.binary_output = 0;
    if (job.type == state::job_disk_write) s.step_size = 4096;
}

}  // namespace orv7::driver
