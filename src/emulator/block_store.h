// Blocks of a medium (or of a device's scratch store) kept in a sparse file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "emulator/file_io.h"

namespace orv7::emulator {

struct Geometry {
    uint64_t blocks = 0;            // 0: no medium
    uint32_t block_length = 512;
};

// The name of the file of the medium that target `id` holds in its bus's
// folder (an MO drive's, or an ORV7 device's with a medium).
std::string medium_file(int id);

class BlockStore {
public:
    // A store in the file `name` of the folder (read as zeros while
    // missing, created sparse when first written), or, with an empty name,
    // in an unnamed file of the folder that lives as long as the store.
    BlockStore(Geometry geometry, StateDir dir, std::string name);

    const Geometry& geometry() const { return geometry_; }
    bool present() const { return geometry_.blocks > 0; }

    // Whole blocks; the caller has checked the range.  Throw
    // std::system_error when the file fails.
    void read(uint64_t lba, uint64_t count, uint8_t* out);
    void write(uint64_t lba, uint64_t count, const uint8_t* in);
    // Flushes what was written to the file's disk (nothing when nothing was).
    void flush();

    // The bytes at these offsets of the store are written inverted.
    void invert_when_written(std::vector<uint64_t> offsets) { inverted_ = std::move(offsets); }

private:
    void open_for_reading();
    void open_for_writing();

    Geometry geometry_;
    StateDir dir_;
    std::string name_;
    // How reasons name the file (a scratch store has none).
    std::string shown() const { return name_.empty() ? std::string() : dir_.shown_name(name_); }
    Fd fd_;
    bool writable_ = false;
    std::vector<uint64_t> inverted_;
};

}  // namespace orv7::emulator
