/*
 * Keeps bytes in an unnamed temporary file and moves them at explicit positions, so reads and
 * writes share no file offset. open must succeed before write_at or read_at; calling it again
 * drops the earlier file and starts an empty one.
 */
#include "platform/scratch_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace orv7::platform {

namespace {

int unnamed_file_in(const std::string& dir) {
#ifdef O_TMPFILE
    const int unnamed = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // These two errors mean that the file system or kernel lacks O_TMPFILE; any other would not be
    // cured by a name and is returned.
    if (unnamed >= 0 || (errno != EOPNOTSUPP && errno != EISDIR)) return unnamed;
#endif
    // A file system without O_TMPFILE: a fresh name, removed at once.
    std::string name = dir + "/.orv7-scratch-XXXXXX";
    // mkostemp writes the chosen name into its argument, so it needs a writable, terminated copy.
    std::vector<char> path(name.begin(), name.end());
    path.push_back('\0');
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(path.data());
    return fd;
}

}  // namespace

bool ScratchFile::open() {
    close();
    const char* tmp = std::getenv("TMPDIR");
    if (tmp && *tmp) fd_ = Fd(unnamed_file_in(tmp));
    if (!fd_.valid()) fd_ = Fd(unnamed_file_in("/tmp"));
    return fd_.valid();
}

bool ScratchFile::write_at(const void* data, std::size_t n, uint64_t position) {
    const auto* p = static_cast<const char*>(data);
    for (std::size_t done = 0; done < n;) {
        const ssize_t r = ::pwrite(fd_.get(), p + done, n - done, off_t(position + done));
        if (r < 0 && errno == EINTR) continue;
        // A write of nothing counts as failure, or the loop could spin for good.
        if (r <= 0) return false;
        done += std::size_t(r);
    }
    return true;
}

long ScratchFile::read_at(void* buffer, std::size_t n, uint64_t position) {
    auto* p = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t r = ::pread(fd_.get(), p + done, n - done, off_t(position + done));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        // Reading 64 bytes at position 80 of a 100-byte file returns 20.
        if (r == 0) break;
        done += std::size_t(r);
    }
    return long(done);
}

}  // namespace orv7::platform
