// What an input holds, judged before anything of it is written: the sums a
// download and an upload's image must meet, and whether the bytes after
// the header are S-record text.  The disk write, the download and
// --inspect judge a file with these same routines.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "state/settings.h"

namespace orv7::image {

// The word sums of one image, low 16 bits (0 is sound).
struct ImageSums {
    uint32_t download = 0;   // the header and the image, as a download sends them
    uint32_t odc = 0;        // the image from vector_address up to odc_address
    uint32_t image = 0;      // the image from vector_address up to rom_size
};

// `image` starts at vector_address; bytes past rom_size are not summed, and
// the ODC part ends at odc_address or at the image's end, whichever is first.
ImageSums image_sums(std::span<const uint8_t> header, std::span<const uint8_t> image,
                     const state::RunSettings& settings);

// A download file's test: header and image sum to 0.
inline bool sound_download(const ImageSums& sums) { return (sums.download & 0xFFFF) == 0; }
// An upload's (or a disk read's) image: its ODC part and the whole image
// each sum to 0; no_odc_checksum (/RC) waives the test.
bool sound_image(const ImageSums& sums, const state::RunSettings& settings);

// Whether `bytes` (what follows a header) begin as S-record text: after any
// line ends, lines of "S0".."S9" and hex digits.
bool looks_like_srecord_text(std::span<const uint8_t> bytes);

// The reason a disk write refuses `name`: what the bytes look like and
// both sums, without "orv7dl: ".
std::string disk_write_refusal(const std::string& shown_name, const ImageSums& sums, bool srecord_text);

}  // namespace orv7::image
