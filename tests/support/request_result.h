// A request block built from a CDB, and how the backend answered it, as the
// backend tests send and judge them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <vector>

#include "hosts/request_block.h"

namespace orv7::test {

// An execute request to adapter:target with the whole sense area allowed.
inline hosts::RequestBlock request_for(uint8_t adapter, uint8_t target, const std::vector<uint8_t>& cdb,
                                       uint32_t data_length) {
    hosts::RequestBlock srb{};
    srb.bytes[hosts::srb_command] = 2;
    srb.bytes[hosts::srb_adapter] = adapter;
    srb.bytes[hosts::srb_target] = target;
    srb.bytes[hosts::srb_sense_length] = 255;
    srb.bytes[hosts::srb_cdb_length] = uint8_t(cdb.size());
    std::copy(cdb.begin(), cdb.end(), srb.cdb().begin());
    srb.set_data_length(data_length);
    return srb;
}

// The three statuses a finished request carries.
struct Result {
    uint8_t request, adapter, target;
    bool operator==(const Result&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Result& r) {
    return os << std::hex << "{request 0x" << int(r.request) << ", adapter 0x" << int(r.adapter) << ", target 0x"
              << int(r.target) << "}";
}

inline Result result_of(const hosts::RequestBlock& srb) {
    return {srb.request_status(), srb.adapter_status(), srb.target_status()};
}

}  // namespace orv7::test
