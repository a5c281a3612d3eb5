// The emulated ORV7 device: a download buffer that a zero-length WRITE
// BUFFER commits into the device memory (or its vector area), the vendor
// memory read 0xF1, and a block store (a scratch one, or a medium).
#pragma once

#include <array>
#include <string>
#include <optional>
#include <vector>

#include "emulator/block_store.h"
#include "emulator/device.h"
#include "emulator/file_io.h"

namespace orv7::emulator {

constexpr uint32_t default_memory_size = 16 * 1024 * 1024;
constexpr uint32_t vector_area_size = 0x8000;
constexpr uint32_t download_header_size = 64;
// The scratch block store: every block a READ(6) can address.
constexpr uint64_t scratch_blocks = 0x200000;

struct Orv7Config {
    int id = 0;
    uint32_t memory_size = default_memory_size;
    std::optional<Geometry> medium;   // a drive of the family holds a medium
    std::vector<uint64_t> corrupt;    // memory addresses whose bytes a commit stores inverted
    InquiryWords inquiry;
};

class Orv7Device : public Device {
public:
    // `dir` is the adapter's folder, which holds the device's files.
    Orv7Device(const Orv7Config& config, StateDir dir);

    // The names of the device's files in that folder (and orv7-T.id, its
    // identity).
    static std::string memory_file(int id);
    static std::string vector_file(int id);

protected:
    Reply command(std::span<const uint8_t> cdb, std::span<uint8_t> data) override;
    Reply test_unit_ready() override;
    uint8_t device_type() const override { return 0x03; }   // processor device
    // As the family's devices always said, with a medium or without (which
    // START STOP UNIT still takes out).
    bool removable() const override { return false; }
    std::string product() const override { return "ORV7"; }

private:
    Reply write_buffer(std::span<const uint8_t> cdb, std::span<uint8_t> data);
    Reply commit();
    Reply read_memory(std::span<const uint8_t> cdb, std::span<uint8_t> data);
    // Puts in the place of the file `name` (`old`, of `old_size` bytes,
    // when it exists) the first `length` bytes of the buffer, followed by
    // what the old file held beyond them; the bytes at the `inverted`
    // positions of the file are stored inverted.
    void save(const std::string& name, const Fd& old, uint64_t old_size, uint64_t length,
              const std::vector<uint64_t>& inverted);

    Orv7Config config_;
    StateDir dir_;
    std::string memory_name_;
    std::string vector_name_;
    // The medium, or a scratch store that READ(6), READ(10) and WRITE(10)
    // reach on a device without one.
    Medium blocks_;
    bool has_medium_;

    // The download buffer, per run: the header's bytes here, the bytes
    // after it in an unnamed file, at their place in the memory (or vector)
    // file, so that a commit can link the file in as it stands.
    std::array<uint8_t, download_header_size> header_{};
    Fd buffer_;
    bool buffer_linkable_ = false;
    // Bytes received one after the other gather here and go to the buffer
    // file in writes of up to 64 KiB.
    std::vector<uint8_t> pending_;
    uint64_t pending_at_ = 0;   // their position in the buffer file
    void write_pending();
    // How reasons name the buffer file (unnamed, in the bus folder).
    std::string buffer_shown() const { return "the download buffer of " + dir_.shown_name(memory_name_); }
    uint64_t buffer_end_ = 0;  // one past the highest byte received
    Fd memory_;                // the memory file for reads (reopened after a commit)
    bool memory_open_ = false;
};

}  // namespace orv7::emulator
