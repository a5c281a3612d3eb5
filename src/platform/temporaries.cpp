// The registry of named temporaries, which the signal handler sweeps.
//
// Each entry of the fixed table is in one of three states:
//
//   free      nothing: the entry may be taken.
//   reserved  taken by the normal path before it makes a temporary (a
//             named open with O_EXCL, or the link that names an unnamed
//             file); the name and folder are being written.  The handler
//             leaves it alone: nothing it holds is known to exist yet.
//   live      the temporary exists under the name and folder written in
//             the entry; the handler removes it.
//
// The normal path alone changes states: free -> reserved (a compare and
// swap, so that two threads never take the same entry), reserved -> live
// once the temporary exists (the name and folder stored before the state,
// so that a handler that sees "live" sees them whole), and reserved or
// live -> free once the temporary is gone or renamed to its final name.
// A temporary is made only after its entry is reserved, so a full table
// fails the creation instead of leaving a temporary the handler cannot
// reach.  The window between making the temporary and publishing it is
// closed by the caller where it matters (the link of an unnamed file runs
// with signals blocked).
//
// The handler only reads: it loads each state (lock-free atomics) and
// calls unlinkat, both async-signal-safe; it never takes or frees an
// entry, so it cannot leave the table half changed.  A sweep that meets a
// name already renamed away gets ENOENT, which is harmless.
#include "platform/temporaries.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace orv7::platform {

namespace {

enum : int { entry_free = 0, entry_reserved = 1, entry_live = 2 };

struct Temporary {
    std::atomic<int> state{entry_free};
    int dir_fd = -1;
    char name[temporary_name_room] = {};
};
static_assert(std::atomic<int>::is_always_lock_free, "the handler reads the states");

Temporary temporaries[temporary_table_size];

}  // namespace

int reserve_temporary() {
    for (std::size_t i = 0; i < temporary_table_size; ++i) {
        int expected = entry_free;
        if (temporaries[i].state.compare_exchange_strong(expected, entry_reserved, std::memory_order_acq_rel))
            return int(i);
    }
    errno = EMFILE;
    return -1;
}

void publish_temporary(int entry, int dir_fd, std::string_view name) {
    Temporary& t = temporaries[entry];
    const std::size_t n = name.size() < temporary_name_room ? name.size() : temporary_name_room - 1;
    std::memcpy(t.name, name.data(), n);
    t.name[n] = '\0';
    t.dir_fd = dir_fd;
    t.state.store(entry_live, std::memory_order_release);
}

void release_temporary(int entry) {
    if (entry < 0) return;
    temporaries[entry].state.store(entry_free, std::memory_order_release);
}

void remove_temporary_files_signal_safe() {
    for (Temporary& t : temporaries)
        if (t.state.load(std::memory_order_acquire) == entry_live) ::unlinkat(t.dir_fd, t.name, 0);
}

}  // namespace orv7::platform
