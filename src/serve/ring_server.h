// Serves the rings of the backstore devices on one thread: each ring is
// processed once as soon as it is added to the thread (a notification sent
// before the device was opened is never repeated), then whenever the kernel
// notifies.  Commands run one at a time, as on the emulated bus.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hosts/backend.h"
#include "hosts/command_log.h"
#include "hosts/manager_table.h"
#include "platform/paths.h"

namespace orv7::serve {

class RingServer {
public:
    // `log`: the command log of the table's adapter, or nullptr.
    RingServer(hosts::Backend& backend, const hosts::ManagerTable& table, hosts::CommandLog* log);
    ~RingServer();
    RingServer(const RingServer&) = delete;
    RingServer& operator=(const RingServer&) = delete;

    // Opens and maps the UIO node of target `target` (map of `size` bytes);
    // the reason when it cannot.  Only before start().
    std::string add(int target, const std::string& node, std::size_t size);
    void start();
    // Stops the thread and lets go of every device.
    void stop();
    // Why a ring stopped being served (a malformed ring, a failed
    // notification), empty while all are.
    std::string failure() const;

private:
    struct Ring {
        int target = 0;
        platform::Fd fd;
        void* map = nullptr;
        std::size_t size = 0;
        bool broken = false;
    };
    void run();
    void serve(Ring& ring);

    hosts::Backend& backend_;
    const hosts::ManagerTable& table_;
    hosts::CommandLog* log_;
    std::vector<Ring> rings_;
    platform::Fd stop_;
    std::thread thread_;
    mutable std::mutex failure_mutex_;
    std::string failure_;
};

}  // namespace orv7::serve
