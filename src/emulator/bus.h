// The emulated bus: the targets of one emulated host adapter, with their
// fault rules and delays.  Requests are completed the way a host adapter
// completes them: request status, host adapter status, target status and,
// after CHECK CONDITION, the sense data in the request block's sense area.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "emulator/device.h"
#include "hosts/manager_table.h"
#include "hosts/request_block.h"

namespace orv7::emulator {

// The kinds of fault a target's rules force, each with what it needs.
// "fault A:T not-ready N": the first N unit tests fail, the device becoming ready.
struct NotReadyFault {
    uint32_t count = 0;
};
// "fault A:T 0xOP N|* ACTION": the nth command of that opcode (every one
// without n) ends as the action says.
struct CommandFault {
    uint8_t opcode = 0;
    std::optional<uint32_t> nth;
    hosts::FaultAction action;
};
// "fault A:T corrupt ADDRESS": the device itself stores that byte inverted;
// the bus has nothing to do for it.
struct CorruptFault {
    uint64_t address = 0;
};
using Fault = std::variant<NotReadyFault, CommandFault, CorruptFault>;

// The kind of fault a table's rule says.
Fault fault_of(const hosts::FaultRule& rule);

class Bus {
public:
    void add(int id, std::unique_ptr<Device> device, std::vector<Fault> faults, std::chrono::microseconds delay);

    // Returns what the device had to say besides its answer (Device::take_said).
    std::string execute(hosts::RequestBlock& srb, std::span<uint8_t> data, std::chrono::milliseconds timeout);

    // For tests: the device at an id, or nullptr.
    Device* device(int id);

private:
    struct Target {
        std::unique_ptr<Device> device;
        std::vector<Fault> faults;
        std::chrono::microseconds delay{0};
        std::map<uint8_t, uint32_t> counts;   // commands seen, per opcode
    };
    // The answer a fault rule forces, if one applies to this command.
    // `n` counts the commands of this opcode to the target, this one included.
    static bool apply_fault(Target& t, uint8_t opcode, uint32_t n, Reply& reply);

    std::map<int, Target> targets_;
};

}  // namespace orv7::emulator
