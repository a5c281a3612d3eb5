// A loopback socket that takes connections and never says a word: a portal
// whose login never completes, for the login timeout's tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace orv7::test {

class SilentPortal {
public:
    explicit SilentPortal(int backlog) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, backlog) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        portal_ = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    }
    ~SilentPortal() {
        if (fd_ >= 0) ::close(fd_);
    }
    SilentPortal(const SilentPortal&) = delete;
    SilentPortal& operator=(const SilentPortal&) = delete;

    bool listening() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // "127.0.0.1:PORT"
    const std::string& portal() const { return portal_; }

private:
    int fd_ = -1;
    std::string portal_;
};

}  // namespace orv7::test
