#include "emulator/bus.h"

#include <algorithm>
#include <thread>

#include "hosts/opcodes.h"

namespace orv7::emulator {

Fault fault_of(const hosts::FaultRule& rule) {
    if (rule.not_ready) return NotReadyFault{rule.count};
    if (rule.corrupt) return CorruptFault{rule.address};
    return CommandFault{rule.opcode, rule.every ? std::nullopt : std::optional<uint32_t>(rule.nth), rule.action};
}

void Bus::add(int id, std::unique_ptr<Device> device, std::vector<Fault> faults, std::chrono::microseconds delay) {
    Target& t = targets_[id];
    t.device = std::move(device);
    t.faults = std::move(faults);
    t.delay = delay;
}

// Looks up with find(), since operator[] would insert a target with a null device that execute()
// would then call.
Device* Bus::device(int id) {
    auto it = targets_.find(id);
    return it == targets_.end() ? nullptr : it->second.device.get();
}

bool Bus::apply_fault(Target& t, uint8_t opcode, uint32_t n, Reply& reply) {
    for (const Fault& fault : t.faults) {
        if (const auto* not_ready = std::get_if<NotReadyFault>(&fault)) {
            if (opcode == hosts::opcode::test_unit_ready && n <= not_ready->count) {
                t.device->answer_with(fixed_sense(key_not_ready, asc_becoming_ready));
                reply = {hosts::status_error, hosts::adapter_ok, hosts::target_check_condition};
                return true;
            }
            continue;
        }
        const auto* rule = std::get_if<CommandFault>(&fault);
        if (!rule || rule->opcode != opcode || (rule->nth && *rule->nth != n)) continue;
        const hosts::FaultAction& a = rule->action;
        if (a.status || !a.sense.empty()) {
            // The device answered: its earlier sense goes, the rule's stays.
            const uint8_t status = a.status.value_or(hosts::target_check_condition);
            t.device->answer_with(a.sense);
            reply.target = status;
            reply.request = a.request.value_or(
                status == hosts::target_good && !a.adapter ? hosts::status_done : hosts::status_error);
        } else {
            // The request never reached the device: its sense stays as it was.
            reply.target = hosts::target_good;
            reply.request = a.request.value_or(hosts::status_error);
        }
        reply.adapter = a.adapter.value_or(hosts::adapter_ok);
        return true;
    }
    return false;
}

std::string Bus::execute(hosts::RequestBlock& srb, std::span<uint8_t> data, std::chrono::milliseconds timeout) {
    srb.set_moved(0);
    auto it = targets_.find(srb.target());
    if (it == targets_.end() || srb.bytes[hosts::srb_lun] != 0) {
        srb.set_result(hosts::status_no_device, hosts::adapter_ok, hosts::target_good);
        return {};
    }
    Target& t = it->second;
    const uint32_t n = ++t.counts[srb.opcode()];
    if (t.delay.count() > 0) {
        if (t.delay >= timeout) {
            // The device would answer too late: the host adapter gives up.
            std::this_thread::sleep_for(timeout);
            srb.set_result(hosts::status_error, hosts::adapter_command_timeout, hosts::target_good);
            return {};
        }
        std::this_thread::sleep_for(t.delay);
    }
    Reply reply;
    // A fault rule's answer moves no data.
    if (!apply_fault(t, srb.opcode(), n, reply)) reply = t.device->execute(srb.cdb(), data);
    srb.set_result(reply.request, reply.adapter, reply.target);
    srb.set_moved(uint32_t(std::min<std::size_t>(reply.moved, data.size())));
    if (reply.target == hosts::target_check_condition) {
        // Sense data goes with the failed command (auto sense), and stays
        // pending in the device for REQUEST SENSE.
        const auto& sense = t.device->pending_sense();
        const std::size_t n = std::min<std::size_t>({sense.size(), srb.bytes[hosts::srb_sense_length],
                                                     hosts::sense_area_length});
        std::copy_n(sense.begin(), n, srb.sense().begin());
    }
    return t.device->take_said();
}

}  // namespace orv7::emulator
