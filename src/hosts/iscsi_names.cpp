#include "hosts/iscsi_names.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <regex>
#include <string_view>

#include "hosts/device_lock.h"
#include "hosts/initiator_name.h"
#include "hosts/iscsi_library.h"
#include "platform/lock_file.h"

namespace orv7::hosts::iscsi {

namespace {

std::string lower(std::string text) {
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

std::optional<UrlParts> split_url(const std::string& url) {
    constexpr std::size_t scheme = 8;   // "iscsi://"
    if (url.size() < scheme || lower(url.substr(0, scheme)) != "iscsi://") return std::nullopt;
    static const std::regex form(R"(^(?:([\s\S]*?)@)?([^/@?]+/[^/@?]+/[0-9]+(\?[\s\S]*)?)$)");
    const std::string rest = url.substr(scheme);
    std::smatch m;
    if (!std::regex_match(rest, m, form)) return std::nullopt;
    UrlParts parts;
    if (m[1].matched) {
        const std::string credentials = m[1].str();
        const std::size_t cut = credentials.find('%');
        parts.user = credentials.substr(0, cut);
        if (cut != std::string::npos) parts.password = credentials.substr(cut + 1);
    }
    parts.bare = "iscsi://" + m[2].str();
    return parts;
}

// Reads a URL the way the connection will; nullopt when it cannot.
std::optional<DeviceName> device_name(const std::string& url) {
    const std::optional<UrlParts> parts = split_url(url);
    if (!parts) return std::nullopt;
    iscsi_context* ctx = libiscsi().iscsi_create_context(shared_initiator_name);
    if (!ctx) return std::nullopt;
    std::optional<DeviceName> name;
    if (iscsi_url* parsed = libiscsi().iscsi_parse_full_url(ctx, parts->bare.c_str())) {
        std::string portal = lower(parsed->portal);
        const bool bracketed = !portal.empty() && portal.front() == '[';
        const bool has_port = bracketed ? portal.find("]:") != std::string::npos
                                        : portal.find(':') != std::string::npos;
        if (!has_port) portal += ":3260";
        name = DeviceName{portal, lower(parsed->target), parsed->lun};
        libiscsi().iscsi_destroy_url(parsed);
    }
    libiscsi().iscsi_destroy_context(ctx);
    return name;
}

// The portal in the one form a lock is named by: its host as a numeric
// address ("127.1" and "127.0.0.1" are one; a host name resolved to its
// first address), with its port.  A host that cannot be resolved stays as
// it is written.
std::string canonical_portal(const std::string& portal) {
    std::string host, port;
    if (!portal.empty() && portal.front() == '[') {
        const std::size_t close = portal.find("]:");
        if (close == std::string::npos) return portal;
        host = portal.substr(1, close - 1);
        port = portal.substr(close + 2);
    } else {
        const std::size_t colon = portal.rfind(':');
        if (colon == std::string::npos) return portal;
        host = portal.substr(0, colon);
        port = portal.substr(colon + 1);
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0) {
        hints.ai_flags = AI_ADDRCONFIG;
        rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    }
    if (rc != 0 || !found) return portal;
    char text[NI_MAXHOST];
    rc = ::getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
    const bool v6 = found->ai_family == AF_INET6;
    ::freeaddrinfo(found);
    if (rc != 0) return portal;
    return v6 ? "[" + std::string(text) + "]:" + port : std::string(text) + ":" + port;
}

// What is wrong with a URL that cannot be read, in words that never quote
// it: what it holds before the host may be a password.
std::string unreadable_url(const std::string& url) {
    constexpr std::string_view scheme = "iscsi://";
    if (url.size() < scheme.size() || lower(url.substr(0, scheme.size())) != scheme)
        return "an iSCSI URL starts with iscsi://";
    const std::string rest = url.substr(scheme.size());
    if (rest.find('/') == std::string::npos) return "the URL names no target (iscsi://HOST[:PORT]/IQN/LUN)";
    return "the URL cannot be read as iscsi://[USER[%PASSWORD]@]HOST[:PORT]/IQN/LUN "
           "(it is not shown: it may hold a password)";
}

// The lock file's name in the lock folder: "orv7dl-PORTAL-TARGET-LUN.lock", every
// byte of portal and target name but letters, digits, '.' and '-' written as
// %XX; a name too long for the file system keeps its start and a digest.
std::string lock_file_name(const DeviceName& name) {
    auto escaped = [](const std::string& text) { return lock_name_part(text, ".-"); };
    return bounded_lock_name("orv7dl-", escaped(name.portal) + "-" + escaped(name.target) + "-" +
                                            std::to_string(name.lun));
}

}  // namespace orv7::hosts::iscsi
