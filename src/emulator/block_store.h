// Blocks of a medium (or of a device's scratch store) kept in a sparse file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "emulator/file_io.h"

namespace orv7::emulator {

struct Geometry {
    uint64_t blocks = 0;            // 0: no medium
    uint32_t block_length = 512;
};

// The file of the medium that target `id` of a bus in `dir` holds (an MO
// drive's, or an ORV7 device's with a medium).
std::filesystem::path medium_file(const std::filesystem::path& dir, int id);

class BlockStore {
public:
    // A store in `path` (read as zeros while missing, created sparse when
    // first written), or, with an empty path, in an unnamed file of
    // `scratch_dir` that lives as long as the store.
    BlockStore(Geometry geometry, std::filesystem::path path, std::filesystem::path scratch_dir);

    const Geometry& geometry() const { return geometry_; }
    bool present() const { return geometry_.blocks > 0; }

    // Whole blocks; the caller has checked the range.  Throw
    // std::system_error when the file fails.
    void read(uint64_t lba, uint64_t count, uint8_t* out);
    void write(uint64_t lba, uint64_t count, const uint8_t* in);

    // The bytes at these offsets of the store are written inverted.
    void invert_when_written(std::vector<uint64_t> offsets) { inverted_ = std::move(offsets); }

private:
    void open_for_reading();
    void open_for_writing();

    Geometry geometry_;
    std::filesystem::path path_;
    std::filesystem::path scratch_dir_;
    Fd fd_;
    bool writable_ = false;
    std::vector<uint64_t> inverted_;
};

}  // namespace orv7::emulator
