#include "platform/sha256.h"

#include <cstdint>

namespace orv7::platform {

void Sha256::update(const void* bytes, std::size_t size) {
    if (size > 0) sha256_update(&context_, size, static_cast<const uint8_t*>(bytes));
}

std::string Sha256::hex() const {
    // nettle's digest starts the context afresh: it is taken from a copy.
    sha256_ctx copy = context_;
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&copy, sizeof digest, digest);
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * sizeof digest);
    for (uint8_t b : digest) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

}  // namespace orv7::platform
