// The records a run's job works on: the image buffer, the staging and line
// buffers, the region sums, the download header, the run's date and time
// texts and the medium found.  The driver makes one Run after the command
// line has been read and hands it to the job; each routine is handed what
// it uses.
#pragma once

#include <array>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>
#include <cstdint>
#include <vector>

#include "platform/sha256.h"
#include "state/image_areas.h"
#include "state/settings.h"
#include "state/verify.h"


namespace orv7::state {

// Four 64 KiB pages: enough for the largest transfer (two blocks of the
// largest step) plus the data of any single command.
constexpr std::size_t image_buffer_size = 65536 * 4;

// Memory that comes zero-filled from calloc, whose fresh pages need no
// pass of the program's own: value-initialised elements are left as they
// came.  For the image buffer, which a run of the usage screen alone would
// otherwise fill with 256 KiB of zeros.
template <class T>
struct ZeroedAllocator {
    using value_type = T;
    ZeroedAllocator() = default;
    template <class U>
    ZeroedAllocator(const ZeroedAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        void* p = std::calloc(n, sizeof(T));
        if (!p) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) noexcept { std::free(p); }
    // Value-initialisation of a trivial element: the memory is zero already.
    template <class U>
    void construct(U*) noexcept {
        static_assert(std::is_trivially_default_constructible_v<U>);
    }
    template <class U, class... A>
    void construct(U* p, A&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
    }
    template <class U>
    bool operator==(const ZeroedAllocator<U>&) const noexcept {
        return true;
    }
};
using ImageBuffer = std::vector<uint8_t, ZeroedAllocator<uint8_t>>;

constexpr uint32_t max_step_size = 16384;
// Room for a block and its fill pattern at the largest step size.
constexpr std::size_t staging_buffer_size = 2 * max_step_size;
constexpr std::size_t line_buffer_size = max_step_size;
// Lines of S-record text are read in pieces of at most 99 characters.
constexpr std::size_t line_piece_size = 100;

// Where the transfer stands; the transfer engine (image::Transfer) holds it.
struct TransferState {
    uint32_t record_address = 0;
    uint32_t block_address = 0;
    uint32_t fill_position = 0;
    uint32_t stored_count = 0;
    uint32_t sent_sum = 0;
    uint32_t block_sum = 0;
    uint32_t transfer_offset = 0;
    uint32_t transfer_length = 0;
    uint32_t transfer_lba = 0;
    uint32_t transfer_blocks = 0;
    uint32_t commits = 0;         // closing WRITE BUFFERs sent (the device saved the image)
    // A binary input whose first bytes after the header are S-record lines:
    // a sum that fails then names the cause (a missing /IT).
    bool input_is_srecord_text = false;
};

// WRITE BUFFER attempts beyond the first, over the whole run, and the sense
// of the first attempt that failed and was tried again (empty: none): a
// marginal device that passed in the end, for the run record.
struct Retries {
    uint32_t count = 0;
    std::vector<uint8_t> first_sense;
};

struct RegionSums {
    uint32_t vector_sum = 0;
    uint32_t odc_sum = 0;
    uint32_t odd_sum = 0;
    uint32_t total_sum = 0;
    uint32_t image_sum = 0;
    uint32_t odc_fix = 0;
};

// What the job read from its input, or put into an output, counted and
// hashed as the bytes pass: the run record's proof of which bytes went
// where.  The first 64 are kept, which is the header when the file has one.
struct FileTally {
    bool used = false;   // the input was read from; the output written to
    uint64_t bytes = 0;
    platform::Sha256 digest;
    std::array<uint8_t, 64> head{};
    // Whether the bytes are hashed: only when the run keeps a record (the
    // digest is most of the tally's cost, and nothing else reads it).
    bool hashed = true;

    void add(const void* data, std::size_t size) {
        used = true;
        const auto* p = static_cast<const uint8_t*>(data);
        for (std::size_t i = 0; i < size && bytes + i < head.size(); ++i) head[std::size_t(bytes) + i] = p[i];
        if (hashed) digest.update(data, size);
        bytes += size;
    }
    // Afresh, as before the first byte; whether it hashes stays.
    void restart() {
        const bool keep = hashed;
        *this = FileTally{};
        hashed = keep;
    }
};

struct FileTallies {
    // A read from an input's start begins its tally afresh: a job that reads
    // its file a second time (the S-records behind a download's header) is
    // held to what it read last, which is what it sent.
    FileTally input;
    // The S-record and the binary output, in the order of the file names.
    std::array<FileTally, 2> outputs;
    // Put in place over the final name.
    std::array<bool, 2> in_place{};

    void set_hashed(bool on) {
        input.hashed = on;
        for (FileTally& output : outputs) output.hashed = on;
    }
};

// The one download header of a run and what the revision report keeps of it.
struct HeaderRecord {
    std::array<uint8_t, header_size> download_header{};
    // Firmware length above the vector area; recomputed only by the revision report.
    uint32_t micro_length = 0x78000;
    uint32_t header_sum = 0;
    bool revision_reported = false;
};

// The run's date and time texts (1996.02.19 and 09:05:07; all zero until
// filled), which the outputs' headers and stamps carry.
struct ClockTexts {
    std::array<char, 11> date_text{};
    std::array<char, 9> time_text{};
};

// Plain output's memory of a progress: the lines written (times in
// steady-clock milliseconds).
struct PlainProgress {
    bool started = false;        // the 0% line is out
    bool completed = false;      // the 100% line is out
    long long start_ms = 0;
    long long last_line_ms = 0;
};

// One run: the settings and file names as the command line left them
// (const from then on) and the records its job works on.
struct Run {
    Run(const RunSettings& run_settings, const FileNames& file_names, ImageBuffer& buffer)
        : settings(run_settings), names(file_names), image_buffer(buffer) {}
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    const RunSettings& settings;
    const FileNames& names;
    // The image being moved and, at its start, the data area of every SCSI
    // request: the driver allocates it zero-filled before the command line
    // is read (the manager's requests use it from the start).
    ImageBuffer& image_buffer;
    std::array<uint8_t, staging_buffer_size> staging_buffer{};
    std::array<uint8_t, line_buffer_size> line_buffer{};
    RegionSums sums;
    HeaderRecord header;
    ClockTexts clock;
    // The medium READ CAPACITY found: 1-4 in the media table, 0 none.
    uint16_t detected_medium = 0;
    Verification verification;
    Retries retries;
    FileTallies files;
    // The disk write's every piece written to all four areas.
    bool areas_written = false;
};

}  // namespace orv7::state
