// Makes download files for tests, the demonstration and the benchmarks: the
// 64-byte download header followed by firmware whose word sum, together with
// the header's, is 0 modulo 0x10000 (optionally also the ODC part on its own).
//
//   orv7-mkimage OUT [--rom BYTES] [--vector ADDR] [--odc ADDR] [--format bin|s1|s2|s3]
//                    [--seed N] [--bad-sum] [--fill]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Ends the process with status 2, so callers such as the value lambda need no return after it.
[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: orv7-mkimage OUT [--rom BYTES] [--vector ADDR] [--odc ADDR]\n"
                 "                    [--format bin|s1|s2|s3] [--seed N] [--bad-sum] [--fill]\n");
    std::exit(2);
}

// Adds big-endian words: 12 34 00 01 gives 0x1235. An odd last byte is left out.
uint32_t word_sum(const uint8_t* p, std::size_t n) {
    uint32_t s = 0;
    for (std::size_t i = 0; i + 1 < n; i += 2) s += uint32_t(p[i]) << 8 | p[i + 1];
    return s;
}

// Sets the word at `at` so that the words of [from, to) sum to `target`.
void fix_word(std::vector<uint8_t>& image, std::size_t at, std::size_t from, std::size_t to,
              uint32_t extra) {
    // Cleared first so old contents don't count. `at` must be an even offset from `from`. With
    // `extra` added, the range comes to 0 modulo 0x10000: a sum of 0x12345 needs 0xDCBB, since
    // 0x2345 + 0xDCBB = 0x10000.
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
    uint32_t rom = 0x80000, vector = 0x8000, odc = 0;
    std::string format = "bin";
    uint32_t seed = 1;
    bool bad_sum = false, fill = false;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        // Advances i past the option's value, so the loop doesn't read it as an option.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (a == "--rom") rom = uint32_t(std::strtoul(value().c_str(), nullptr, 0));
        else if (a == "--vector") vector = uint32_t(std::strtoul(value().c_str(), nullptr, 0));
        else if (a == "--odc") odc = uint32_t(std::strtoul(value().c_str(), nullptr, 0));
        else if (a == "--format") format = value();
        else if (a == "--seed") seed = uint32_t(std::strtoul(value().c_str(), nullptr, 0));
        else if (a == "--bad-sum") bad_sum = true;
        else if (a == "--fill") fill = true;
        else usage();
    }
    // Leaves at least 16 bytes, in whole blocks of 16: the last word exists and the S-record loop
    // below stays inside the image.
    if (vector >= rom || (rom - vector) % 16 != 0) usage();

    // The header as the program builds it for a disk write, with the
    // firmware length of this image.
    uint8_t header[64];
    std::string text = std::string("DOWNLOAD1995.01.01 00/0001") + "__" + "___" + " M7406           " +
                       std::string(18, ' ');
    std::memcpy(header, text.data(), 64);
    header[18] = 0x20;
    header[26] = 0x00;
    header[27] = 0x40;
    const uint32_t length = rom - vector;
    // 24 bits, high byte first, over the underscores: the default length 0x78000 becomes 07 80 00.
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
    // This must come before the whole-image fix, which rewrites only the last word, beyond the ODC
    // range; in the other order this change would spoil the total.
    if (odc > vector && odc < rom) fix_word(image, odc - vector - 2, 0, odc - vector, 0);
    // The header enters the sum, so its bytes must be final here.
    fix_word(image, length - 2, 0, length, word_sum(header, 64));
    // length / 2 is even, so this flips a word's high byte and moves the sum by 0x100.
    if (bad_sum) image[length / 2] ^= 0x01;

    std::FILE* f = std::fopen(out.c_str(), "wb");
    if (!f) {
        std::perror(out.c_str());
        return 1;
    }
    std::fwrite(header, 1, 64, f);
    if (format == "bin") {
        std::fwrite(image.data(), 1, image.size(), f);
    } else {
        const int type = format == "s1" ? 1 : format == "s2" ? 2 : format == "s3" ? 3 : 0;
        if (type == 0) usage();
        std::fputs("\r\n", f);
        // S1, S2 and S3 carry 2, 3 and 4 address bytes. The count covers address, data and
        // checksum: 3 + 16 + 1 = 0x14 for S2.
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
            // Ones' complement of the low byte of count, address and data together.
            std::fprintf(f, "%02X\r\n", unsigned(~sum & 0xFF));
        }
        const char* closing = type == 1 ? "S9030000FC" : type == 2 ? "S804000000FB" : "S70500000000FA";
        std::fprintf(f, "%s\r\n", closing);
    }
    // Buffered bytes may be written only at the close, so its result decides the exit status.
    return std::fclose(f) == 0 ? 0 : 1;
}
