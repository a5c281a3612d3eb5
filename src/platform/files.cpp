#include "platform/files.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <vector>

namespace orv7::platform {

namespace {

constexpr long long writeback_chunk = 1 << 20;

// Temporary outputs still open, for the signal handler.
constexpr int max_temporaries = 8;
char temporaries[max_temporaries][PATH_MAX];
volatile sig_atomic_t temporary_used[max_temporaries];

void remember_temporary(const std::string& path) {
    if (path.size() >= PATH_MAX) return;
    for (int i = 0; i < max_temporaries; ++i) {
        if (!temporary_used[i]) {
            std::memcpy(temporaries[i], path.c_str(), path.size() + 1);
            temporary_used[i] = 1;
            return;
        }
    }
}

void forget_temporary(const std::string& path) {
    for (int i = 0; i < max_temporaries; ++i)
        if (temporary_used[i] && path == temporaries[i]) temporary_used[i] = 0;
}

// The file an output name stands for: a symbolic link is followed to its target.
std::string final_path_of(const std::string& name) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path p(name);
    for (int hops = 0; hops < 40 && fs::is_symlink(p, ec); ++hops) {
        fs::path target = fs::read_symlink(p, ec);
        if (ec) break;
        p = target.is_absolute() ? target : p.parent_path() / target;
    }
    return p.string();
}

}  // namespace

bool is_switch_word(std::string_view word) {
    return !word.empty() && word[0] == '/' && (word.size() <= 3 || word.find('/', 3) == std::string_view::npos);
}

bool usable_name(const std::string& name) { return !name.empty() && !is_switch_word(name); }

InputFile::~InputFile() { close(); }

bool InputFile::open(const std::string& name) {
    close();
    if (!usable_name(name)) return false;
    fd_ = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return false;
    struct stat st;
    if (fstat(fd_, &st) != 0 || S_ISDIR(st.st_mode)) {
        close();
        return false;
    }
    buffer_.resize(1 << 16);
    begin_ = end_ = 0;
    position_ = 0;
    failed_ = false;
    return true;
}

bool InputFile::refill() {
    if (failed_) return false;
    begin_ = end_ = 0;
    for (;;) {
        ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed_ = true;
        if (n <= 0) return false;
        end_ = std::size_t(n);
        return true;
    }
}

long InputFile::read(void* buffer, std::size_t n) {
    if (fd_ < 0) return -1;
    char* out = static_cast<char*>(buffer);
    std::size_t got = 0;
    while (got < n) {
        if (begin_ == end_ && !refill()) break;
        const std::size_t take = std::min(n - got, end_ - begin_);
        std::memcpy(out + got, buffer_.data() + begin_, take);
        begin_ += take;
        got += take;
    }
    position_ += got;
    if (failed_) return -1;
    return long(got);
}

int InputFile::read_line(char* buffer, std::size_t size, std::size_t* length) {
    if (length) *length = 0;
    if (fd_ < 0 || size == 0) return -1;
    std::size_t got = 0;
    while (got + 1 < size) {
        if (begin_ == end_ && !refill()) break;
        const std::size_t room = std::min(size - 1 - got, end_ - begin_);
        const char* from = buffer_.data() + begin_;
        const void* newline = std::memchr(from, '\n', room);
        const std::size_t take = newline ? std::size_t(static_cast<const char*>(newline) - from) + 1 : room;
        std::memcpy(buffer + got, from, take);
        begin_ += take;
        got += take;
        if (newline) break;
    }
    position_ += got;
    buffer[got] = '\0';
    if (length) *length = got;
    if (failed_) return -1;
    return got > 0 ? 1 : 0;
}

bool InputFile::close() {
    if (fd_ < 0) return true;
    const int r = ::close(fd_);
    fd_ = -1;
    buffer_.clear();
    begin_ = end_ = 0;
    return r == 0;
}

ReplacementFile::~ReplacementFile() { discard(); }

bool ReplacementFile::create(const std::string& final_path) {
    discard();
    final_path_ = final_path;
    const std::filesystem::path final(final_path);
    const std::filesystem::path dir = final.parent_path();
    const std::string pattern =
        (dir.empty() ? std::string() : dir.string() + "/") + "." + final.filename().string() + ".XXXXXX";
    std::vector<char> templ(pattern.begin(), pattern.end());
    templ.push_back('\0');
    fd_ = mkostemp(templ.data(), O_CLOEXEC);
    if (fd_ < 0) return false;
    temp_path_ = templ.data();
    remember_temporary(temp_path_);
    return true;
}

bool ReplacementFile::commit() {
    if (fd_ < 0) return false;
    mode_t mode;
    struct stat st;
    if (::stat(final_path_.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    bool ok = fchmod(fd_, mode) == 0 && fsync(fd_) == 0;
    ok = (::close(fd_) == 0) && ok;
    fd_ = -1;
    if (ok) ok = ::rename(temp_path_.c_str(), final_path_.c_str()) == 0;
    if (!ok) {
        const int error = errno;
        ::unlink(temp_path_.c_str());
        errno = error;
    }
    forget_temporary(temp_path_);
    temp_path_.clear();
    return ok;
}

void ReplacementFile::discard() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temp_path_.empty()) {
        ::unlink(temp_path_.c_str());
        forget_temporary(temp_path_);
        temp_path_.clear();
    }
}

OutputFile::~OutputFile() { discard(); }

bool OutputFile::create(const std::string& name) {
    discard();
    if (!usable_name(name)) return false;
    name_ = name;
    const std::string final_path = final_path_of(name);
    std::error_code ec;
    if (std::filesystem::is_directory(final_path, ec)) return false;
    written_ = written_back_ = 0;
    return file_.create(final_path);
}

bool OutputFile::write(const void* data, std::size_t n) { return flush() && write_now(data, n); }

bool OutputFile::write_batched(const void* data, std::size_t n) {
    if (!file_.is_open()) return false;
    if (batch_.size() + n > batch_size && !flush()) return false;
    if (n >= batch_size) return write_now(data, n);
    if (batch_.capacity() < batch_size) batch_.reserve(batch_size);
    const char* p = static_cast<const char*>(data);
    batch_.insert(batch_.end(), p, p + n);
    return batch_.size() < batch_size || flush();
}

bool OutputFile::flush() {
    if (batch_.empty()) return true;
    const bool ok = write_now(batch_.data(), batch_.size());
    batch_.clear();
    return ok;
}

bool OutputFile::write_now(const void* data, std::size_t n) {
    if (!file_.is_open()) return false;
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::write(file_.fd(), p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= std::size_t(w);
        written_ += w;
    }
    if (written_ - written_back_ >= writeback_chunk) start_writeback();
    return true;
}

void OutputFile::start_writeback() {
    // Only a hint to the kernel; the sync at the commit is what counts.
    sync_file_range(file_.fd(), written_back_, written_ - written_back_, SYNC_FILE_RANGE_WRITE);
    written_back_ = written_;
}

bool OutputFile::write_at(const void* data, std::size_t n, long long position) {
    if (!file_.is_open() || !flush()) return false;
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::pwrite(file_.fd(), p, n, off_t(position));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= std::size_t(w);
        position += w;
    }
    return true;
}

void remove_temporary_files_signal_safe() {
    for (int i = 0; i < max_temporaries; ++i)
        if (temporary_used[i]) unlink(temporaries[i]);
}

}  // namespace orv7::platform
