#include "serve/watchdog.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orv7::serve {

Watchdog::~Watchdog() { stop(); }

std::string Watchdog::start(std::vector<std::string> resets, std::vector<std::string> links) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::string("cannot make a pipe: ") + std::strerror(errno);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::string("cannot start the watchdog: ") + std::strerror(errno);
    }
    if (pid == 0) {
        // The child: no lock, device or file of the parent's stays open in
        // it; only system calls from here on.
        ::signal(SIGINT, SIG_IGN);
        ::signal(SIGTERM, SIG_IGN);
        ::signal(SIGHUP, SIG_IGN);
        if (::dup2(fds[0], 3) < 0) ::_exit(1);
        ::close_range(4, ~0U, 0);
        char c = 0;
        ssize_t n;
        while ((n = ::read(3, &c, 1)) < 0 && errno == EINTR) {
        }
        if (n == 1) ::_exit(0);   // the parent ends its serving itself
        // Removing a LUN waits for the commands in flight on it, and an
        // initiator's retry may land in a ring meanwhile: the rings are
        // failed again and again until the links are gone.
        const pid_t remover = ::fork();
        if (remover == 0) {
            for (const std::string& l : links) ::unlink(l.c_str());
            ::_exit(0);
        }
        for (int round = 0; round < 600; ++round) {
            for (const std::string& r : resets) {
                const int fd = ::open(r.c_str(), O_WRONLY | O_CLOEXEC);
                if (fd < 0) continue;
                if (::write(fd, "2", 1) < 0) {
                    // A kernel without the action: the commands time out instead.
                }
                ::close(fd);
            }
            if (remover < 0 || ::waitpid(remover, nullptr, WNOHANG) == remover) break;
            ::usleep(100000);
        }
        ::_exit(0);
    }
    ::close(fds[0]);
    pipe_ = fds[1];
    child_ = pid;
    return {};
}

void Watchdog::stop() {
    if (child_ < 0) return;
    const char q = 'q';
    if (::write(pipe_, &q, 1) != 1) {
        // The child is gone already.
    }
    ::close(pipe_);
    pipe_ = -1;
    int status = 0;
    while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
    }
    child_ = -1;
}

}  // namespace orv7::serve
