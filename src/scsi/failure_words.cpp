/*
 * Turns the end of a request, its three status bytes and its sense data, into one line of text.
 * Nothing is kept between calls: the caller passes in the RequestEnd and the sense bytes.
 * failure_in_words does the general case and takes the text of a CHECK CONDITION from
 * sense_in_words; medium_in_words builds on both for the answer to READ CAPACITY.
 * hosts::sg_library() may give null, so each use of it is checked and falls back to numbers or to
 * false.
 */
#include "scsi/failure_words.h"

#include "hosts/sg_library.h"
#include "platform/screen.h"

namespace orv7::scsi {

// An empty result means there is nothing to decode, either no bytes or bytes the library does not
// take as sense data; failure_in_words then says "Check Condition without sense data".
std::string sense_in_words(std::span<const uint8_t> sense) {
    if (sense.empty()) return {};
    const hosts::SgLibrary* lib = hosts::sg_library();
    if (!lib) {
        // The bytes at least, and why they are not in words.
        std::string bytes;
        // The first byte goes in without a leading space, so 70 00 05 gives "70 00 05".
        for (uint8_t b : sense) bytes += platform::format(bytes.empty() ? "%02X" : " %02X", unsigned(b));
        return "sense data " + bytes + " (" + hosts::sg_library_problem() + ")";
    }
    sg_scsi_sense_hdr header{};
    if (!lib->sg_scsi_normalize_sense(sense.data(), int(sense.size()), &header)) return {};
    char key[80];
    char additional[160];
    lib->sg_get_sense_key_str(header.sense_key, int(sizeof key), key);
    lib->sg_get_asc_ascq_str(header.asc, header.ascq, int(sizeof additional), additional);
    // The library's own lead-in says nothing the key and codes do not.
    std::string_view text = additional;
    constexpr std::string_view lead_in = "Additional sense: ";
    if (text.starts_with(lead_in)) text.remove_prefix(lead_in.size());
    return std::string(key) + ": " + std::string(text);
}

// Without the library this is false even for sense that carries 0x3A; medium_in_words then takes
// its general path, which shows the raw bytes.
bool sense_says_no_medium(std::span<const uint8_t> sense) {
    const hosts::SgLibrary* lib = sense.empty() ? nullptr : hosts::sg_library();
    sg_scsi_sense_hdr header{};
    return lib && lib->sg_scsi_normalize_sense(sense.data(), int(sense.size()), &header) && header.asc == 0x3A;
}

// An unsent request has not failed: a fresh RequestEnd still has status_pending, which would
// otherwise count as a failure and give words for a request that never was.
bool failed(const RequestEnd& end) {
    return end.sent && (end.request_status != hosts::status_done || end.adapter_status != hosts::adapter_ok ||
                        end.target_status != hosts::target_good);
}

namespace {

// A timeout as the table may give it (300s, 1500ms): whole seconds when it
// is one, else to the millisecond.
std::string seconds_text(std::chrono::milliseconds timeout) {
    const long long ms = timeout.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000);
    // The remainder is padded to three digits to keep its place value: 1050 ms gives "1.050", then
    // "1.05". It is not zero here, so stripping zeros stops before the point.
    std::string text = platform::format("%lld.%03lld", ms / 1000, ms % 1000);
    while (text.back() == '0') text.pop_back();
    return text;
}

}  // namespace

std::string failure_in_words(const RequestEnd& end, std::span<const uint8_t> sense, std::string_view backend) {
    if (!failed(end)) return {};
    if (!end.detail.empty()) {
        // The call is repeated once on a copy without the detail, so the detail is appended
        // whichever branch below gives the words.
        RequestEnd bare = end;
        bare.detail.clear();
        return failure_in_words(bare, sense, backend) + "; " + end.detail;
    }
    const std::string where = "target " + std::to_string(end.target) + " of adapter " + std::to_string(end.adapter);
    // Tested ahead of the switches because a request status of no device can come with adapter_ok,
    // and would then read as a refused request.
    if (end.adapter_status == hosts::adapter_selection_timeout || end.request_status == hosts::status_no_device)
        return "no device answers at " + where + " (" + std::string(backend) + ")";
    // The adapter status is judged before the other two: a command that timed out is reported as
    // such, whatever the request or target status holds.
    switch (end.adapter_status) {
    case hosts::adapter_ok: break;
    case hosts::adapter_command_timeout: return where + ": no answer within " + seconds_text(end.timeout) + " s";
    case hosts::adapter_data_overrun: return where + ": data overrun (the device had more data than the request allowed)";
    case hosts::adapter_bus_free: return where + ": the device went away during the command (connection lost)";
    default:
        return where + platform::format(": host adapter failure (host adapter status 0x%02X)", unsigned(end.adapter_status));
    }
    switch (end.request_status) {
    case hosts::status_done:
    // An error here says only that something went wrong; the target status below says what.
    case hosts::status_error: break;
    case hosts::status_invalid_adapter:
        return "adapter " + std::to_string(end.adapter) + " is not in the manager table";
    case hosts::status_aborted: return where + ": the request was aborted";
    default: return where + platform::format(": request refused (request status 0x%02X)", unsigned(end.request_status));
    }
    if (end.target_status == hosts::target_check_condition) {
        const std::string words = sense_in_words(sense);
        return where + ": " + (words.empty() ? std::string("Check Condition without sense data") : words);
    }
    const hosts::SgLibrary* lib = hosts::sg_library();
    if (!lib) return where + platform::format(": SCSI status 0x%02X", unsigned(end.target_status));
    char status[64];
    lib->sg_get_scsi_status_str(end.target_status, int(sizeof status), status);
    return where + ": " + status;
}

std::string medium_in_words(const RequestEnd& end, std::span<const uint8_t> sense, std::string_view backend,
                            uint32_t last_lba, uint32_t block_length) {
    constexpr std::string_view wanted = "; a disk job needs a 128, 230, 540 or 640 MB MO medium";
    const std::string where = "target " + std::to_string(end.target) + " of adapter " + std::to_string(end.adapter);
    if (failed(end)) {
        // A true answer here means the library is loaded and took the sense, so sense_in_words has
        // text for the brackets.
        if (end.target_status == hosts::target_check_condition && sense_says_no_medium(sense))
            return where + " holds no medium (" + sense_in_words(sense) + ")" + std::string(wanted);
        const std::string words = failure_in_words(end, sense, backend);
        // Nobody there, no such adapter: the line the other device failures give.
        if (!words.starts_with(where + ": ")) return words;
        // The + 2 skips the ": " after the target, so "target 3 of adapter 0: no answer within 30
        // s" becomes "target 3 of adapter 0: READ CAPACITY: no answer within 30 s" and the wanted
        // media.
        return where + ": READ CAPACITY: " + words.substr(where.size() + 2) + std::string(wanted);
    }
    // The last address is one less than the number of blocks. It is widened before the addition,
    // so 0xFFFFFFFF gives 4294967296 and not 0.
    return where + platform::format(": the medium has %llu blocks of %u bytes", (unsigned long long)(last_lba) + 1,
                                    unsigned(block_length)) +
           std::string(wanted);
}

}  // namespace orv7::scsi
