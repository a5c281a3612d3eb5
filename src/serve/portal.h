// The address --iscsi exports at: a loopback address only.  The export is
// a test bed's, whose devices take firmware: no other host reaches it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv7::serve {

constexpr uint16_t iscsi_default_port = 3260;

struct Portal {
    std::string address;   // as given, IPv6 without its brackets
    uint16_t port = iscsi_default_port;
    bool ipv6 = false;
    // ADDRESS:PORT as the kernel names a portal ("[::1]:3260" for IPv6).
    std::string text() const;
};

// Parses ADDRESS[:PORT] (IPv6 as [ADDRESS][:PORT]); nullopt, with the
// reason, for anything but a loopback address and a port 1 to 65535.
std::optional<Portal> parse_portal(std::string_view word, std::string& reason);

}  // namespace orv7::serve
