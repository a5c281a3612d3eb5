// A file without a name for bytes a run keeps aside: the system removes it
// when it is closed, however the run ends, and no other process can open it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/fd.h"

namespace orv7::platform {

class ScratchFile {
public:
    ScratchFile() = default;

    // Opens an empty one in $TMPDIR (else /tmp); false, errno set, when
    // neither takes it.
    bool open();
    bool is_open() const { return fd_.valid(); }
    // All n bytes at a position; false on an error.
    bool write_at(const void* data, std::size_t n, uint64_t position);
    // Up to n bytes at a position: the count read (short only at the end of
    // the file), -1 on an error.
    long read_at(void* buffer, std::size_t n, uint64_t position);
    void close() { fd_.reset(); }

private:
    Fd fd_;
};

}  // namespace orv7::platform
