// orv7-mkimage: images to try orv7dl with (and for its tests, the
// demonstration and the benchmarks), no device needed.  By default a
// download file: the 64-byte download header followed by firmware whose word
// sum, together with the header's, is 0 modulo 0x10000 (optionally also the
// ODC part on its own).  With --upload, an image as an upload writes it: the
// upload's header (revision "UPAB", as /NAB gives), the identification stamp
// in the 16 bytes below the ODC address, and the ODC part's words and the
// whole image's words (header excluded) each summing to 0; as S-records, the
// image's rows alone, as the upload writes them.
//
//   orv7-mkimage OUT [--rom BYTES] [--vector ADDR] [--odc ADDR] [--format bin|s1|s2|s3]
//                    [--seed N] [--bad-sum] [--fill] [--upload]
//   orv7-mkimage --help
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* usage_text =
    "usage: orv7-mkimage OUT [--rom BYTES] [--vector ADDR] [--odc ADDR]\n"
    "                    [--format bin|s1|s2|s3] [--seed N] [--bad-sum] [--fill] [--upload]\n"
    "       orv7-mkimage --help\n";

constexpr const char* help_text =
    "Writes OUT: a download file (its header, then firmware that sums to 0 with it),\n"
    "or with --upload an image as an upload writes it (header revision \"UPAB\", the\n"
    "stamp below the ODC address, default 0x60000; the ODC part and the whole image,\n"
    "header excluded, each sum to 0; as S-records the image's rows alone).\n"
    "  --rom BYTES     image end (default 0x80000)\n"
    "  --vector ADDR   image start (default 0x8000)\n"
    "  --odc ADDR      end of the ODC part, which then sums to 0 on its own\n"
    "  --format F      bin (default), s1, s2 or s3\n"
    "  --seed N        seed of the firmware bytes (default 1)\n"
    "  --bad-sum       one bit changed after the sums were made\n"
    "  --fill          firmware of 0xFF bytes instead of the seeded ones\n"
    "  --upload        an upload's image, as above\n"
    "A name that begins with \"-\" is given as ./NAME.\n";

[[noreturn]] void usage() {
    std::fputs(usage_text, stderr);
    std::exit(2);
}

// One line saying what is wrong, then the usage; status 2.
[[noreturn]] void refuse(const std::string& why) {
    std::fprintf(stderr, "orv7-mkimage: %s\n", why.c_str());
    usage();
}

// A number as C writes it (0x1F, 017, 31), whole: "0x8k" or "" is refused
// rather than read as far as it goes.
uint32_t number(const std::string& option, const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    if (text.empty() || text[0] == '-' || *end != '\0' || errno == ERANGE || value > 0xFFFFFFFFull)
        refuse(option + " " + text + ": not a number (decimal, 0x hex or 0 octal, at most 32 bits)");
    return uint32_t(value);
}

[[noreturn]] void help() {
    std::fputs(usage_text, stdout);
    std::fputs(help_text, stdout);
    std::exit(std::fflush(stdout) == 0 ? 0 : 1);
}

bool is_help(const std::string& word) { return word == "--help" || word == "-h"; }

uint32_t word_sum(const uint8_t* p, std::size_t n) {
    uint32_t s = 0;
    for (std::size_t i = 0; i + 1 < n; i += 2) s += uint32_t(p[i]) << 8 | p[i + 1];
    return s;
}

// Sets the word at `at` so that the words of [from, to) sum to `target`.
void fix_word(std::vector<uint8_t>& image, std::size_t at, std::size_t from, std::size_t to,
              uint32_t extra) {
    image[at] = image[at + 1] = 0;
    const uint32_t s = word_sum(image.data() + from, to - from) + extra;
    const uint16_t fix = uint16_t(0x10000 - (s & 0xFFFF));
    image[at] = uint8_t(fix >> 8);
    image[at + 1] = uint8_t(fix);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) usage();
    std::string out = argv[1];
    if (is_help(out)) help();
    // An option where OUT belongs would otherwise become a file of its name.
    if (out[0] == '-') {
        std::fprintf(stderr, "orv7-mkimage: %s: not a file name (OUT comes first); a file whose name begins with "
                             "\"-\" is written ./%s\n", out.c_str(), out.c_str());
        usage();
    }
    uint32_t rom = 0x80000, vector = 0x8000, odc = 0;
    bool odc_given = false;
    std::string format = "bin";
    uint32_t seed = 1;
    bool bad_sum = false, fill = false, upload = false;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (is_help(a)) help();
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) refuse(a + " needs a value after it");
            return argv[++i];
        };
        if (a == "--rom") rom = number(a, value());
        else if (a == "--vector") vector = number(a, value());
        else if (a == "--odc") {
            odc = number(a, value());
            odc_given = true;
        } else if (a == "--format") format = value();
        else if (a == "--seed") seed = number(a, value());
        else if (a == "--bad-sum") bad_sum = true;
        else if (a == "--fill") fill = true;
        else if (a == "--upload") upload = true;
        else if (a[0] == '-') refuse(a + ": unknown option");
        else refuse(a + ": a second file name (only OUT is taken)");
    }
    if (vector >= rom || (rom - vector) % 16 != 0)
        refuse("the image from --vector to --rom must be a positive multiple of 16 bytes");
    if (rom - vector > 0xFFFFFF) refuse("the image from --vector to --rom is over 16 MiB, the header's limit");
    // The upload's own default ODC address.
    if (upload && !odc_given) odc = 0x60000;

    const int type = format == "s1" ? 1 : format == "s2" ? 2 : format == "s3" ? 3 : 0;
    if (type == 0 && format != "bin") refuse("--format " + format + ": bin, s1, s2 or s3");

    // The header as the program builds it for a disk write (an upload's: its
    // revision), with the firmware length of this image.
    uint8_t header[64];
    std::string text = std::string("DOWNLOAD1995.01.01 00/") + (upload ? "UPAB" : "0001") + "__" + "___" +
                       " M7406           " + std::string(18, ' ');
    std::memcpy(header, text.data(), 64);
    header[18] = 0x20;
    header[26] = 0x00;
    header[27] = 0x40;
    const uint32_t length = rom - vector;
    header[28] = uint8_t(length >> 16);
    header[29] = uint8_t(length >> 8);
    header[30] = uint8_t(length);

    std::vector<uint8_t> image(length);
    uint32_t x = seed * 2654435761u + 12345;
    for (auto& b : image) {
        if (fill) {
            b = 0xFF;
            continue;
        }
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = uint8_t(x);
    }
    if (upload && odc >= vector + 16 && odc <= rom) {
        // The upload's stamp, at the header's date: the date and time as
        // pairs of decimal digits, the buffer id, the OEM code, 0, "UP A".
        static const uint8_t stamp[14] = {0x19, 0x95, 0x01, 0x01, 0, 0, 0, 0x20, 0x00, 0, 'U', 'P', ' ', 'A'};
        std::memcpy(image.data() + (odc - vector - 16), stamp, sizeof stamp);
    }
    if (odc > vector && odc < rom) fix_word(image, odc - vector - 2, 0, odc - vector, 0);
    // An upload's image sums to 0 without its header.
    fix_word(image, length - 2, 0, length, upload ? 0 : word_sum(header, 64));
    if (bad_sum) image[length / 2] ^= 0x01;

    std::FILE* f = std::fopen(out.c_str(), "wb");
    if (!f) {
        std::perror(out.c_str());
        return 1;
    }
    // An upload's S-records hold the image alone; a download file's begin
    // with the header.
    if (format == "bin" || !upload) std::fwrite(header, 1, 64, f);
    if (format == "bin") {
        std::fwrite(image.data(), 1, image.size(), f);
    } else {
        if (!upload) std::fputs("\r\n", f);
        const int address_bytes = type + 1;
        for (uint32_t off = 0; off < length; off += 16) {
            const uint32_t address = vector + off;
            const int count = address_bytes + 16 + 1;
            uint32_t sum = uint32_t(count);
            std::fprintf(f, "S%d%02X", type, count);
            for (int k = address_bytes - 1; k >= 0; --k) {
                const uint8_t b = uint8_t(address >> (8 * k));
                sum += b;
                std::fprintf(f, "%02X", b);
            }
            for (int k = 0; k < 16; ++k) {
                sum += image[off + k];
                std::fprintf(f, "%02X", image[off + k]);
            }
            std::fprintf(f, "%02X\r\n", unsigned(~sum & 0xFF));
        }
        const char* closing = type == 1 ? "S9030000FC" : type == 2 ? "S804000000FB" : "S70500000000FA";
        std::fprintf(f, "%s\r\n", closing);
    }
    return std::fclose(f) == 0 ? 0 : 1;
}
