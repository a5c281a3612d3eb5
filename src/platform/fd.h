// An open file descriptor that closes itself: every file, folder, lock and
// device node the program holds is one, so no path out of a routine can
// leak a descriptor or close one twice.
#pragma once

namespace orv7::platform {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes it, not looking at the result: for a descriptor nothing was
    // written through, or one whose writes were already flushed and checked.
    void reset();
    // Closes it; false (errno set) when the system reports a failure, which
    // for a written file can be a write that never reached it.
    bool close();

private:
    int fd_ = -1;
};

}  // namespace orv7::platform
