// A running sha256 (nettle's): the bytes a job read or put in place are
// hashed as they pass, so the record names exactly those bytes and no file
// is read a second time for it.  nettle is loaded with the first digest: a
// run that hashes nothing starts without it (its tables cost hundreds of
// relocations).
#pragma once

#include <nettle/sha2.h>

#include <cstddef>
#include <string>

namespace orv7::platform {

class Sha256 {
public:
    void update(const void* bytes, std::size_t size);
    // The digest of what was hashed so far, in lower-case hex; hashing may
    // go on.  "" when nettle cannot be loaded.
    std::string hex() const;

private:
    // Loads the library and starts the context on first use; false when
    // the library cannot be loaded.
    bool start() const;

    mutable bool started_ = false;
    mutable sha256_ctx context_{};
};

}  // namespace orv7::platform
