/*
 * Carries commands from the kernel's rings to the emulated bus on one worker thread. add maps the
 * devices, start launches run, and run serves each ring once and then sleeps in poll on the stop
 * eventfd and the UIO nodes. serve hands a ring to process_ring, whose callbacks reach
 * answer_command, and then notifies the kernel. The rings have no lock, so they must not change
 * while the thread runs; the mutex covers just the failure text.
 */
#include "serve/ring_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hosts/opcodes.h"
#include "serve/answer.h"
#include "serve/tcmu_ring.h"

namespace orv7::serve {

RingServer::RingServer(hosts::Backend& backend, const hosts::ManagerTable& table, hosts::CommandLog* log)
    : backend_(backend), table_(table), log_(log), stop_(::eventfd(0, EFD_CLOEXEC)) {}

RingServer::~RingServer() { stop(); }

std::string RingServer::add(int target, const std::string& node, std::size_t size) {
    Ring r;
    r.target = target;
    r.fd = platform::Fd(::open(node.c_str(), O_RDWR | O_CLOEXEC));
    if (!r.fd.valid()) return "cannot open " + node + ": " + std::strerror(errno);
    r.map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, r.fd.get(), 0);
    if (r.map == MAP_FAILED) return "cannot map " + node + ": " + std::strerror(errno);
    r.size = size;
    rings_.push_back(std::move(r));
    return {};
}

void RingServer::start() { thread_ = std::thread([this] { run(); }); }

// Safe to repeat, as the destructor does after an explicit call: by then no thread is joinable and
// the ring list is empty.
void RingServer::stop() {
    if (thread_.joinable()) {
        // An eventfd takes writes of eight bytes, hence the 64-bit value.
        const uint64_t one = 1;
        if (::write(stop_.get(), &one, sizeof one) != sizeof one) {
            // The thread cannot be told; it ends with the process.
            thread_.detach();
        } else {
            // The join comes before the unmapping below because the thread reads and writes those
            // maps.
            thread_.join();
        }
    }
    // Ring has no destructor of its own for the map, so it is unmapped here; clearing the list
    // then lets the descriptors go.
    for (Ring& r : rings_)
        if (r.map) ::munmap(r.map, r.size);
    rings_.clear();
}

std::string RingServer::failure() const {
    std::lock_guard lock(failure_mutex_);
    return failure_;
}

void RingServer::serve(Ring& ring) {
    if (ring.broken) return;
    const std::span<uint8_t> region(static_cast<uint8_t*>(ring.map), ring.size);
    auto handle = [&](std::span<const uint8_t> cdb, std::span<uint8_t> data) {
        return answer_command(backend_, ring.target, cdb, data, table_.timeout(cdb[0]), log_);
    };
    // An opcode the table does not know is answered without its data.
    auto data_out = [](std::span<const uint8_t> cdb) {
        return hosts::direction_of(cdb[0]).value_or(hosts::Direction::none) == hosts::Direction::out;
    };
    std::string problem;
    try {
        process_ring(region, handle, data_out);
    } catch (const RingError& e) {
        problem = e.what();
    }
    // Tells the kernel the responses are there (also those before a
    // malformed entry).
    const uint32_t any = 0;
    // UIO takes a four-byte write. A ring error found earlier is kept in preference to a failed
    // write.
    if (::write(ring.fd.get(), &any, sizeof any) != sizeof any && problem.empty())
        problem = std::string("cannot notify the kernel: ") + std::strerror(errno);
    if (!problem.empty()) {
        ring.broken = true;
        std::lock_guard lock(failure_mutex_);
        // The first ring to fail sets the text; later ones are marked broken without replacing it.
        if (failure_.empty()) failure_ = "target 0:" + std::to_string(ring.target) + ": " + problem;
    }
}

void RingServer::run() {
    for (Ring& r : rings_) serve(r);
    std::vector<pollfd> fds;
    // The stop event has slot 0, so the ring at index i - 1 belongs to slot i.
    fds.push_back({stop_.get(), POLLIN, 0});
    for (const Ring& r : rings_) fds.push_back({r.fd.get(), POLLIN, 0});
    for (;;) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            std::lock_guard lock(failure_mutex_);
            failure_ = std::string("cannot wait for commands: ") + std::strerror(errno);
            return;
        }
        if (fds[0].revents) return;
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            Ring& r = rings_[i - 1];
            uint32_t count = 0;
            // Reading takes the notification; the ring says what it was for.
            if (::read(r.fd.get(), &count, sizeof count) < 0 && errno != EAGAIN && errno != EINTR) {
                // poll skips a negative descriptor, which drops this ring while the others go on
                // being served.
                fds[i].fd = -1;
                r.broken = true;
                continue;
            }
            serve(r);
            if (r.broken) fds[i].fd = -1;
        }
    }
}

}  // namespace orv7::serve
