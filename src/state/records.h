// The program-wide records the jobs work on: the image buffer, the transfer
// state, the region sums, the download header and the few values the screen
// keeps between its routines.  Each has its start value here; reset_program
// puts them all back.
#pragma once

#include <array>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>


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

// The image being moved and, at its start, the data area of every SCSI
// request.  Allocated zero-filled by the driver, or by reset_program.
inline ImageBuffer image_buffer;

inline std::time_t start_time = 0;

constexpr uint32_t max_step_size = 16384;
// Room for a block and its fill pattern at the largest step size.
constexpr std::size_t staging_buffer_size = 2 * max_step_size;
constexpr std::size_t line_buffer_size = max_step_size;
// Lines of S-record text are read in pieces of at most 99 characters.
constexpr std::size_t line_piece_size = 100;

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
};

inline TransferState transfer;
inline std::array<uint8_t, staging_buffer_size> staging_buffer{};
inline std::array<uint8_t, line_buffer_size> line_buffer{};

struct RegionSums {
    uint32_t vector_sum = 0;
    uint32_t odc_sum = 0;
    uint32_t odd_sum = 0;
    uint32_t total_sum = 0;
    uint32_t image_sum = 0;
    uint32_t odc_fix = 0;
};

inline RegionSums sums;

inline std::array<uint8_t, 64> download_header{};
// Firmware length above the vector area; recomputed only by the revision report.
inline uint32_t micro_length = 0x78000;
inline uint32_t header_sum = 0;
inline bool revision_reported = false;

// The progress bar's last mark and the date and time texts
// (1996.02.19 and 09:05:07; all zero until filled).
inline uint32_t progress_mark = 0;
inline std::array<char, 11> date_text{};
inline std::array<char, 9> time_text{};

// The medium READ CAPACITY found: 1-4 in the media table, 0 none.
inline uint16_t detected_medium = 0;

// Plain output's memory: the progress lines written (times in steady-clock
// milliseconds) and the revision report's latest lines, which go out once,
// before the end line.
struct PlainProgress {
    bool started = false;        // the 0% line is out
    bool completed = false;      // the 100% line is out
    long long start_ms = 0;
    long long last_line_ms = 0;
};
inline PlainProgress plain_progress;
// A second pass over the image: the read-back of --verify.
inline PlainProgress plain_read_back;
inline std::vector<std::string> plain_revision_report;

// Puts every program-wide record back to its start value (the screen
// writer's and the key poller's state included) and allocates a zero-filled
// image buffer.
void reset_program();

}  // namespace orv7::state
