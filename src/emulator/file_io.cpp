#include "emulator/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <algorithm>
#include <string>
#include <vector>

#include "platform/files.h"

namespace orv7::emulator {

namespace {
[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }
}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

Fd::~Fd() { reset(); }

void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::size_t read_at(int fd, void* buffer, std::size_t n, uint64_t position) {
    auto* p = static_cast<uint8_t*>(buffer);
    std::size_t done = 0;
    while (done < n) {
        ssize_t r = ::pread(fd, p + done, n - done, off_t(position + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            fail("read");
        }
        if (r == 0) break;
        done += std::size_t(r);
    }
    return done;
}

void write_at(int fd, const void* data, std::size_t n, uint64_t position) {
    const auto* p = static_cast<const uint8_t*>(data);
    std::size_t done = 0;
    while (done < n) {
        ssize_t r = ::pwrite(fd, p + done, n - done, off_t(position + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            fail("write");
        }
        if (r == 0) {
            errno = EIO;
            fail("write");
        }
        done += std::size_t(r);
    }
}

uint64_t file_size(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail("stat");
    return uint64_t(st.st_size);
}

Fd unnamed_file(const std::filesystem::path& dir) {
    bool linkable = false;
    return unnamed_file(dir, linkable);
}

Fd unnamed_file(const std::filesystem::path& dir, bool& linkable) {
    int fd = -1;
    linkable = false;
#ifdef O_TMPFILE
    fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        linkable = true;
        return Fd(fd);
    }
#endif
    // File systems without O_TMPFILE: create, then unlink at once.
    std::string name = (dir / ".orv7-scratch-XXXXXX").string();
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    fd = ::mkostemp(buffer.data(), O_CLOEXEC);
    if (fd < 0) fail("create a temporary file in " + dir.string());
    ::unlink(buffer.data());
    return Fd(fd);
}

Fd open_existing(const std::filesystem::path& path, bool writable) {
    // Device state is never reached through a link, and is a regular file.
    // O_NONBLOCK: a FIFO put in the place of a state file must not hang the
    // open (it is refused below).
    int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return Fd();
        if (errno == ELOOP) fail(path.string() + " is a symbolic link, not a state file");
        fail("open " + path.string());
    }
    Fd opened(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail("stat " + path.string());
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        fail(path.string() + " is not a regular file");
    }
    ::fcntl(fd, F_SETFL, 0);
    return opened;
}

std::filesystem::path staging_name(const std::filesystem::path& final_path) {
    std::string name(1, '.');
    name += final_path.filename().string();
    name += ".new";
    return final_path.parent_path() / name;
}

void remove_stale_staging(const std::filesystem::path& final_path) {
    // unlink never follows a link: whatever lies under the name goes, and
    // nothing else.
    if (::unlink(staging_name(final_path).c_str()) != 0 && errno != ENOENT)
        fail("remove " + staging_name(final_path).string());
}

StagedFile::StagedFile(std::filesystem::path final_path)
    : final_(std::move(final_path)), staging_(staging_name(final_)) {
    std::filesystem::path dir = final_.parent_path();
    if (dir.empty()) dir = ".";
    int fd = -1;
#ifdef O_TMPFILE
    fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
#endif
    if (fd < 0) {
        // File systems without O_TMPFILE: the staging name from the start.
        remove_stale_staging(final_);
        fd = ::open(staging_.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0) fail("create " + staging_.string());
        named_ = true;
    }
    fd_ = Fd(fd);
}

StagedFile::StagedFile(std::filesystem::path final_path, Fd unnamed)
    : final_(std::move(final_path)), staging_(staging_name(final_)), fd_(std::move(unnamed)) {}

StagedFile::~StagedFile() {
    if (named_ && fd_.valid()) ::unlink(staging_.c_str());
}

bool StagedFile::commit(bool replace) {
    const int fd = fd_.get();
    struct stat old {};
    const bool exists = ::fstatat(AT_FDCWD, final_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && !replace) return false;
    if (exists && !S_ISREG(old.st_mode)) {
        errno = EINVAL;
        fail(final_.string() + " is not a regular file");
    }
    if (!platform::carry_over_permissions(fd, exists ? &old : nullptr)) fail("permissions of " + final_.string());
    if (::fdatasync(fd) != 0) fail("flush " + final_.string());
    if (staged_commit_step) staged_commit_step(0);

    if (!named_) {
        remove_stale_staging(final_);
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        const std::filesystem::path& target = replace ? staging_ : final_;
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST && !replace) return false;
            fail("link " + target.string());
        }
        if (!replace) {
            fd_.reset();
            sync_folder();
            return true;
        }
        named_ = true;
    }
    if (staged_commit_step) staged_commit_step(1);
    if (!replace) {
        // Named from the start: put in place only if the name is still free.
        if (::linkat(AT_FDCWD, staging_.c_str(), AT_FDCWD, final_.c_str(), 0) != 0) {
            if (errno == EEXIST) return false;
            fail("link " + final_.string());
        }
        ::unlink(staging_.c_str());
    } else if (::rename(staging_.c_str(), final_.c_str()) != 0) {
        fail("replace " + final_.string());
    }
    named_ = false;
    fd_.reset();
    if (staged_commit_step) staged_commit_step(2);
    sync_folder();
    return true;
}

void StagedFile::sync_folder() {
    std::filesystem::path dir = final_.parent_path();
    if (dir.empty()) dir = ".";
    const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) return;
    ::fsync(d);
    ::close(d);
}

namespace {

// Copies [position, position + n) between files, in the kernel when it can.
void copy_data(int from, uint64_t from_position, int to, uint64_t to_position, uint64_t n) {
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
        fail("copy");
    }
    // What the kernel would not copy goes through a buffer.
    std::vector<uint8_t> piece(std::size_t(std::min<uint64_t>(n, copy_piece)));
    while (n > 0) {
        const std::size_t want = std::size_t(std::min<uint64_t>(n, piece.size()));
        const std::size_t got = read_at(from, piece.data(), want, from_position);
        if (got == 0) break;   // beyond the source's end: the destination's hole stays
        write_at(to, piece.data(), got, to_position);
        from_position += got;
        to_position += got;
        n -= got;
    }
}

}  // namespace

void copy_range(int from, uint64_t from_position, int to, uint64_t to_position, uint64_t n) {
    const uint64_t end = from_position + n;
    uint64_t at = from_position;
    while (at < end) {
        // Only the data of the source is copied: its holes stay holes.
        const off_t data = ::lseek(from, off_t(at), SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) return;   // nothing but a hole to the end
            copy_data(from, at, to, to_position + (at - from_position), end - at);
            return;
        }
        if (uint64_t(data) >= end) return;
        off_t hole = ::lseek(from, data, SEEK_HOLE);
        const uint64_t stop = hole < 0 ? end : std::min<uint64_t>(uint64_t(hole), end);
        copy_data(from, uint64_t(data), to, to_position + (uint64_t(data) - from_position), stop - uint64_t(data));
        at = stop;
    }
}

}  // namespace orv7::emulator
