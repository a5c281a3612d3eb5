// The emulated bus: the targets of one emulated host adapter, with their
// fault rules and delays.  Requests are completed the way a host adapter
// completes them: request status, host adapter status, target status and,
// after CHECK CONDITION, the sense data in the request block's sense area.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "emulator/device.h"
#include "hosts/manager_table.h"
#include "hosts/request_block.h"

namespace orv7::emulator {

class Bus {
public:
    void add(int id, std::unique_ptr<Device> device, std::vector<hosts::FaultRule> faults,
             std::chrono::microseconds delay);

    // Returns what the device had to say besides its answer (Device::take_said).
    std::string execute(hosts::RequestBlock& srb, std::span<uint8_t> data, std::chrono::milliseconds timeout);

    // For tests: the device at an id, or nullptr.
    Device* device(int id);

private:
    struct Target {
        std::unique_ptr<Device> device;
        std::vector<hosts::FaultRule> faults;
        std::chrono::microseconds delay{0};
        std::map<uint8_t, uint32_t> counts;   // commands seen, per opcode
    };
    // The answer a fault rule forces, if one applies to this command.
    // `n` counts the commands of this opcode to the target, this one included.
    static bool apply_fault(Target& t, uint8_t opcode, uint32_t n, Reply& reply);

    std::map<int, Target> targets_;
};

}  // namespace orv7::emulator
