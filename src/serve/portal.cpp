/*
 * Turns an export address given as a word into a Portal, and a Portal back into text. parse_portal
 * splits off the optional port, checks its range, has inet_pton judge the address and last refuses
 * what is not loopback. The first check that fails sets the reason and returns nullopt; on success
 * the reason is left untouched. No names are resolved, so localhost is refused.
 */
#include "serve/portal.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>

namespace orv7::serve {

namespace {

// Built by appending: GCC 12 at -O3 warns of overlap in a sum that starts with a literal.
std::string quoted(std::string_view word, std::string_view tail) {
    std::string s = "'";
    s += word;
    s += "'";
    s += tail;
    return s;
}

}  // namespace

std::string Portal::text() const {
    std::string s;
    if (ipv6) s.push_back('[');
    s += address;
    if (ipv6) s.push_back(']');
    s.push_back(':');
    s += std::to_string(port);
    return s;
}

std::optional<Portal> parse_portal(std::string_view word, std::string& reason) {
    Portal p;
    std::string_view port_text;
    bool has_port = false;
    if (word.starts_with('[')) {
        const auto close = word.find(']');
        if (close == std::string_view::npos) {
            reason = quoted(word, " has no ']' after its IPv6 address");
            return std::nullopt;
        }
        p.address = std::string(word.substr(1, close - 1));
        p.ipv6 = true;
        // Nothing after the bracket keeps the default port; anything else must start with a colon,
        // so [::1]3260 is refused.
        const std::string_view rest = word.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') {
                reason = quoted(word, " must be [ADDRESS] or [ADDRESS]:PORT");
                return std::nullopt;
            }
            port_text = rest.substr(1);
            has_port = true;
        }
    } else {
        const auto colon = word.find(':');
        if (colon != std::string_view::npos && word.find(':', colon + 1) != std::string_view::npos) {
            reason = "an IPv6 address goes in brackets: [";
            reason += word;
            reason += "]";
            return std::nullopt;
        }
        p.address = std::string(word.substr(0, colon));
        if (colon != std::string_view::npos) {
            port_text = word.substr(colon + 1);
            has_port = true;
        }
    }
    if (has_port) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        if (ec != std::errc{} || end != port_text.data() + port_text.size() || value < 1 || value > 65535) {
            reason = "port ";
            reason += quoted(port_text, " must be a number from 1 to 65535");
            return std::nullopt;
        }
        p.port = uint16_t(value);
    }
    bool loopback = false;
    if (p.ipv6) {
        in6_addr a6{};
        if (::inet_pton(AF_INET6, p.address.c_str(), &a6) != 1) {
            reason = quoted(p.address, " is not an IPv6 address");
            return std::nullopt;
        }
        loopback = IN6_IS_ADDR_LOOPBACK(&a6);
    } else {
        in_addr a4{};
        if (::inet_pton(AF_INET, p.address.c_str(), &a4) != 1) {
            reason = quoted(p.address, " is not an IPv4 address (give a loopback address such as 127.0.0.1)");
            return std::nullopt;
        }
        loopback = (ntohl(a4.s_addr) >> 24) == 127;
    }
    if (!loopback) {
        reason = "refusing to export at ";
        reason += p.address;
        reason += ": orv7emu serves on a loopback address only (such as 127.0.0.1)";
        return std::nullopt;
    }
    return p;
}

}  // namespace orv7::serve
