// A device's identity and its pin words as the run record and --list give
// them: the same fields in both.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "hosts/device_identity.h"
#include "platform/shown_name.h"

namespace orv7::driver {

// {"type", "vendor", "product", "revision", "serial", "designator"}: null
// fields where the device gave none; null when no identity was learnt.
inline nlohmann::ordered_json identity_json(const std::optional<hosts::DeviceIdentity>& id) {
    if (!id) return nullptr;
    using platform::json_text;
    auto text = [](const std::optional<std::string>& s) {
        return s ? nlohmann::ordered_json(json_text(*s)) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json j;
    j["type"] = id->type;
    j["vendor"] = json_text(id->vendor);
    j["product"] = json_text(id->product);
    j["revision"] = json_text(id->revision);
    j["serial"] = text(id->serial);
    j["designator"] = text(id->designator);
    return j;
}

// The expect-…= words that pin the device, one string, ready to paste.
inline std::string pin_line(const hosts::DeviceIdentity& id) {
    std::string line;
    for (const std::string& word : hosts::pin_words(id)) line += (line.empty() ? "" : " ") + word;
    return line;
}

// How the run keeps the device to itself: "device" (a host-wide lock named
// by its identity besides its path's), "path" (the path's lock alone).
inline const char* lock_kind(const std::string& device_lock) { return device_lock.empty() ? "path" : "device"; }

}  // namespace orv7::driver
