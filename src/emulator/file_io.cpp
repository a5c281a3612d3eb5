#include "emulator/file_io.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <algorithm>
#include <string>
#include <vector>


namespace orv7::emulator {

namespace {
[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }
[[noreturn]] void refuse(int error, const std::string& words) { throw StateFileRefused(error, words); }
}  // namespace

std::string state_failure_words(const std::system_error& e) {
    if (const auto* refused = dynamic_cast<const StateFileRefused*>(&e)) return refused->words();
    return e.what();
}

namespace {
std::string naming(const char* what, const std::string& shown) { return shown.empty() ? what : what + (" " + shown); }
}  // namespace

std::size_t read_at(int fd, void* buffer, std::size_t n, uint64_t position, const std::string& shown) {
    auto* p = static_cast<uint8_t*>(buffer);
    std::size_t done = 0;
    while (done < n) {
        ssize_t r = ::pread(fd, p + done, n - done, off_t(position + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            fail(naming("read", shown));
        }
        if (r == 0) break;
        done += std::size_t(r);
    }
    return done;
}

void write_at(int fd, const void* data, std::size_t n, uint64_t position, const std::string& shown) {
    const auto* p = static_cast<const uint8_t*>(data);
    std::size_t done = 0;
    while (done < n) {
        ssize_t r = ::pwrite(fd, p + done, n - done, off_t(position + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            fail(naming("write", shown));
        }
        if (r == 0) {
            errno = EIO;
            fail(naming("write", shown));
        }
        done += std::size_t(r);
    }
}

uint64_t file_size(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail("stat");
    return uint64_t(st.st_size);
}

Fd unnamed_file(const StateDir& dir) {
    bool linkable = false;
    return unnamed_file(dir, linkable);
}

Fd unnamed_file(const StateDir& dir, bool& linkable) {
    int fd = -1;
    linkable = false;
#ifdef O_TMPFILE
    // Without O_EXCL the nameless file can still be linked under a name later, which is what
    // linkable tells the caller.
    fd = ::openat(dir.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        linkable = true;
        return Fd(fd);
    }
#endif
    // File systems without O_TMPFILE: create, then unlink at once.  A
    // random name, never an existing file (O_EXCL), never through a link.
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[] = ".orv7-scratch-XXXXXX";
        static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        uint64_t bits = 0;
        if (::getrandom(&bits, sizeof bits, 0) != sizeof bits) bits = uint64_t(::getpid()) * 2654435761u + uint64_t(attempt);
        // Fills the six X's with base-62 digits, lowest first, stopping at the terminator: bits =
        // 63 gives "bbaaaa".
        for (char* c = name + sizeof name - 7; *c; ++c, bits /= 62) *c = letters[bits % 62];
        fd = ::openat(dir.get(), name, O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::unlinkat(dir.get(), name, 0);
            return Fd(fd);
        }
        // Only a name already taken is worth another attempt; other errors would meet the next
        // name too.
        if (errno != EEXIST) break;
    }
    fail("create a temporary file in " + dir.shown.string());
}

Fd open_existing(const StateDir& dir, const std::string& name, bool writable) {
    // Device state is never reached through a link, and is a regular file.
    // O_NONBLOCK: a FIFO put in the place of a state file must not hang the
    // open (it is refused below).
    const std::string shown = dir.shown_name(name);
    int fd = ::openat(dir.get(), name.c_str(),
                      (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return Fd();
        if (errno == ELOOP) refuse(ELOOP, shown + " is a symbolic link, not a state file");
        fail("open " + shown);
    }
    Fd opened(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail("stat " + shown);
    if (!S_ISREG(st.st_mode)) refuse(EINVAL, shown + " is not a regular file");
    ::fcntl(fd, F_SETFL, 0);
    return opened;
}

// For example, "orv7-3.mem" is staged as ".orv7-3.mem.new".
std::string staging_name(const std::string& final_name) { return "." + final_name + ".new"; }

void remove_stale_staging(const StateDir& dir, const std::string& final_name) {
    // unlinkat never follows a link: whatever lies under the name goes, and
    // nothing else.
    const std::string staging = staging_name(final_name);
    // A missing staging file is the normal case after a run that ended properly.
    if (::unlinkat(dir.get(), staging.c_str(), 0) != 0 && errno != ENOENT) fail("remove " + dir.shown_name(staging));
}

void stage_state_file(platform::ReplacementFile& file, const StateDir& dir, const std::string& name, Fd unnamed) {
    if (file.create_in(dir.get(), name, staging_name(name), std::move(unnamed))) return;
    // Saved first, because building the message may allocate and change errno.
    const int error = errno;
    std::string what = "create a file beside ";
    what += dir.shown_name(name);
    throw std::system_error(error, std::generic_category(), what);
}

bool commit_state_file(platform::ReplacementFile& file, const StateDir& dir, bool replace) {
    if (replace ? file.commit() : file.commit_if_absent()) return true;
    const int error = errno;
    if (!replace && error == EEXIST) return false;
    const std::string what = "replace " + dir.shown_name(file.final_path());
    // The reason is the system's message, or the program's own words.
    if (file.reason().empty() || file.reason() == std::strerror(error))
        throw std::system_error(error, std::generic_category(), what);
    refuse(error, what + ": " + file.reason());
}

namespace {

// Copies [position, position + n) between files, in the kernel when it can.
void copy_data(int from, uint64_t from_position, int to, uint64_t to_position, uint64_t n, const std::string& shown) {
    while (n > 0) {
        loff_t in = loff_t(from_position), out = loff_t(to_position);
        const ssize_t r = ::copy_file_range(from, &in, to, &out, std::size_t(std::min<uint64_t>(n, 1u << 30)), 0);
        if (r > 0) {
            from_position += uint64_t(r);
            to_position += uint64_t(r);
            n -= uint64_t(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r == 0 || errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) break;
        fail(naming("copy into", shown));
    }
    // What the kernel would not copy goes through a buffer.
    std::vector<uint8_t> piece(std::size_t(std::min<uint64_t>(n, copy_piece)));
    while (n > 0) {
        const std::size_t want = std::size_t(std::min<uint64_t>(n, piece.size()));
        const std::size_t got = read_at(from, piece.data(), want, from_position);
        if (got == 0) break;   // beyond the source's end: the destination's hole stays
        write_at(to, piece.data(), got, to_position, shown);
        from_position += got;
        to_position += got;
        n -= got;
    }
}

}  // namespace

void copy_range(int from, uint64_t from_position, int to, uint64_t to_position, uint64_t n,
                const std::string& shown) {
    const uint64_t end = from_position + n;
    uint64_t at = from_position;
    while (at < end) {
        // Only the data of the source is copied: its holes stay holes.
        const off_t data = ::lseek(from, off_t(at), SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) return;   // nothing but a hole to the end
            copy_data(from, at, to, to_position + (at - from_position), end - at, shown);
            return;
        }
        if (uint64_t(data) >= end) return;
        off_t hole = ::lseek(from, data, SEEK_HOLE);
        const uint64_t stop = hole < 0 ? end : std::min<uint64_t>(uint64_t(hole), end);
        copy_data(from, uint64_t(data), to, to_position + (uint64_t(data) - from_position), stop - uint64_t(data),
                  shown);
        at = stop;
    }
}

}  // namespace orv7::emulator
