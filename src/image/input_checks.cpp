#include "image/input_checks.h"

#include <algorithm>

#include "header/word_sum.h"
#include "platform/hex_digits.h"
#include "platform/screen.h"

namespace orv7::image {

ImageSums image_sums(std::span<const uint8_t> header, std::span<const uint8_t> image,
                     const state::RunSettings& s) {
    const uint64_t length = s.rom_size > s.vector_address ? s.rom_size - s.vector_address : 0;
    const std::size_t whole = std::size_t(std::min<uint64_t>(length, image.size()));
    const uint64_t odc_end = s.odc_address > s.vector_address ? s.odc_address - s.vector_address : 0;
    const std::size_t odc = std::size_t(std::min<uint64_t>(odc_end, whole));
    ImageSums sums;
    // One walk over the image: the ODC part, then the rest.
    const uint32_t odc_part = header::word_sum(image.first(odc));
    const uint32_t rest = header::word_sum(image.subspan(odc, whole - odc));
    sums.odc = odc_part & 0xFFFF;
    sums.image = (odc_part + rest) & 0xFFFF;
    sums.download = (header::word_sum(header) + odc_part + rest) & 0xFFFF;
    return sums;
}

bool sound_image(const ImageSums& sums, const state::RunSettings& settings) {
    if (settings.no_odc_checksum == 1) return true;
    return (sums.odc & 0xFFFF) == 0 && (sums.image & 0xFFFF) == 0;
}

bool looks_like_srecord_text(std::span<const uint8_t> bytes) {
    std::size_t i = 0;
    int lines = 0;
    // A few whole lines are enough to tell text from an image.
    constexpr int lines_looked_at = 4;
    while (i < bytes.size() && lines < lines_looked_at) {
        while (i < bytes.size() && (bytes[i] == '\r' || bytes[i] == '\n')) ++i;
        if (i == bytes.size()) break;
        if (bytes[i] != 'S' || i + 1 >= bytes.size() || bytes[i + 1] < '0' || bytes[i + 1] > '9') return false;
        i += 2;
        std::size_t digits = 0;
        for (; i < bytes.size() && bytes[i] != '\r' && bytes[i] != '\n'; ++i, ++digits)
            if (platform::hex_digit(bytes[i]) < 0) return false;
        if (digits < 2) return false;
        ++lines;
    }
    return lines > 0;
}

std::string disk_write_refusal(const std::string& shown_name, const ImageSums& sums, bool srecord_text) {
    std::string why = shown_name + ": ";
    if (srecord_text)
        why += "S-record text, not a binary image (/KW /IT sends S-records to the device's memory); ";
    else
        why += "neither a sound download file nor a sound image; ";
    // (With /RC every image is taken, so both kinds were judged here.)
    why += platform::format("as a download file the header and image sum to 0x%04X, as an upload's image the ODC "
                            "part to 0x%04X and the image to 0x%04X, where each must be 0",
                            unsigned(sums.download), unsigned(sums.odc), unsigned(sums.image));
    return why + "; nothing was written to the medium";
}

}  // namespace orv7::image
