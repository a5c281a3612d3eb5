#include "emulator/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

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
    int fd = -1;
#ifdef O_TMPFILE
    fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return Fd(fd);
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
    int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return Fd();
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

void create_replacement(platform::ReplacementFile& file, const std::filesystem::path& path) {
    if (!file.create(path.string(), false)) fail("create a temporary file beside " + path.string() + ": " + file.reason());
}

void commit_replacement(platform::ReplacementFile& file) {
    if (!file.commit()) fail("replace " + file.final_path());
}

}  // namespace orv7::emulator
