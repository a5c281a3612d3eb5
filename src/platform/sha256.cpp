/*
 * Computes a SHA-256 piece by piece with routines looked up at run time. update() and hex() both
 * go through start(), which finds the library and initialises the context once, so neither depends
 * on the other having run. When loading fails, update() drops its bytes.
 */
#include "platform/sha256.h"

#include <dlfcn.h>

#include <cstdint>
#include <optional>

namespace orv7::platform {

namespace {

struct Nettle {
    decltype(&::nettle_sha256_init) init = nullptr;
    decltype(&::nettle_sha256_update) update = nullptr;
    decltype(&::nettle_sha256_digest) digest = nullptr;
};

// Null when the library or one of its routines is missing.
const Nettle* nettle() {
    // Initialised once, so a failed load is remembered too and not tried again. The handle stays
    // open because the function pointers need the library mapped.
    static const std::optional<Nettle> loaded = []() -> std::optional<Nettle> {
        void* handle = ::dlopen(ORV7_NETTLE_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (!handle) return std::nullopt;
        Nettle n;
        n.init = reinterpret_cast<decltype(n.init)>(::dlsym(handle, "nettle_sha256_init"));
        n.update = reinterpret_cast<decltype(n.update)>(::dlsym(handle, "nettle_sha256_update"));
        n.digest = reinterpret_cast<decltype(n.digest)>(::dlsym(handle, "nettle_sha256_digest"));
        if (!n.init || !n.update || !n.digest) return std::nullopt;
        return n;
    }();
    return loaded ? &*loaded : nullptr;
}

}  // namespace

bool Sha256::start() const {
    const Nettle* lib = nettle();
    if (!lib) return false;
    if (!started_) lib->init(&context_);
    started_ = true;
    return true;
}

void Sha256::update(const void* bytes, std::size_t size) {
    if (size > 0 && start()) nettle()->update(&context_, size, static_cast<const uint8_t*>(bytes));
}

std::string Sha256::hex() const {
    // With nothing hashed yet this gives the digest of empty input, not "".
    if (!start()) return {};
    // nettle's digest starts the context afresh: it is taken from a copy.
    sha256_ctx copy = context_;
    uint8_t digest[SHA256_DIGEST_SIZE];
    nettle()->digest(&copy, sizeof digest, digest);
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * sizeof digest);
    for (uint8_t b : digest) {
        // High half first: 0xA7 becomes "a", then "7".
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

}  // namespace orv7::platform
