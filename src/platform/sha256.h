// A running sha256 (nettle's): the bytes a job read or put in place are
// hashed as they pass, so the record names exactly those bytes and no file
// is read a second time for it.
#pragma once

#include <nettle/sha2.h>

#include <cstddef>
#include <string>

namespace orv7::platform {

class Sha256 {
public:
    Sha256() { sha256_init(&context_); }
    void update(const void* bytes, std::size_t size);
    // The digest of what was hashed so far, in lower-case hex; hashing may go on.
    std::string hex() const;

private:
    sha256_ctx context_;
};

}  // namespace orv7::platform
