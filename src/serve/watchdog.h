// A small child process that outlives a killed orv7emu: when the parent
// dies without ending its serving (SIGKILL, a crash), the kernel would hold
// every command to its devices until the backstore's command timeout, and
// an initiator's retries would each wait as long.  The child then fails the
// commands in the rings and unlinks the devices' LUNs, so the next command
// finds no device at once.  The rest of the entries stay for the next
// orv7emu to remove.
#pragma once

#include <string>
#include <vector>

namespace orv7::serve {

class Watchdog {
public:
    Watchdog() = default;
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Forks the child, which keeps no descriptor of the parent's but its end
    // of a pipe.  On the parent's death it removes each link of `links`,
    // and while that lasts writes "2" to each `resets` attribute (fail the
    // commands in the ring) every 100 ms.  Call before any thread starts.
    // The reason when it cannot.
    std::string start(std::vector<std::string> resets, std::vector<std::string> links);
    // Tells the child to end without acting, and waits for it.
    void stop();

private:
    int pipe_ = -1;   // the parent's end
    int child_ = -1;
};

}  // namespace orv7::serve
