/*
 * Moves and closes file descriptors, with -1 marking a holder that has nothing to close.
 */
#include "platform/fd.h"

#include <unistd.h>

namespace orv7::platform {

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool Fd::close() {
    if (fd_ < 0) return true;
    // release() empties the holder first, so the destructor does not close the number again after
    // a failure.
    return ::close(release()) == 0;
}

}  // namespace orv7::platform
