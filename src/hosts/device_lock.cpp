#include "hosts/device_lock.h"

#include <cctype>
#include <cstdio>

namespace orv7::hosts {

std::string lock_name_part(const std::string& text, std::string_view kept) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || kept.find(char(c)) != std::string_view::npos) {
            out += char(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", unsigned(c));
            out += hex;
        }
    }
    return out;
}

namespace {

// 64-bit FNV-1a: a short, stable digest for names too long for a file.
uint64_t digest(const std::string& text) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

}  // namespace

std::string bounded_lock_name(std::string_view prefix, const std::string& key) {
    constexpr std::size_t longest_key = 200;   // a file name has at most 255 bytes
    if (key.size() <= longest_key) return std::string(prefix) + key + ".lock";
    char tail[24];
    std::snprintf(tail, sizeof tail, "-%016llx", static_cast<unsigned long long>(digest(key)));
    return std::string(prefix) + key.substr(0, longest_key) + tail + ".lock";
}

std::optional<std::string> device_lock_name(const DeviceIdentity& identity) {
    auto escaped = [](const std::string& text) { return lock_name_part(text, "._"); };
    std::string key;
    if (identity.designator) key = "d-" + escaped(*identity.designator);
    else if (identity.serial)
        key = "s-" + escaped(identity.vendor) + "-" + escaped(identity.product) + "-" + escaped(*identity.serial);
    else return std::nullopt;
    return bounded_lock_name("orv7dl-device-", key);
}

std::string lock_into_claim(int folder_fd, const std::string& name, TargetClaim& claim, platform::HeldLock& lock) {
    platform::LockOptions options;
    options.mode = 0644;   // any user of the device may lock it
    options.replace_foreign = true;
    const platform::LockAttempt got = platform::lock_file_at(folder_fd, name, claim.lock, options, lock);
    claim.kind = got.kind == platform::LockAttempt::Kind::taken  ? TargetClaim::Kind::taken
                 : got.kind == platform::LockAttempt::Kind::held ? TargetClaim::Kind::held
                                                                 : TargetClaim::Kind::failed;
    claim.holder = got.holder;
    claim.holder_user = got.holder_user;
    claim.reason = got.reason;
    return got.note;
}

TargetClaim DeviceLock::take(const DeviceIdentity& identity) {
    TargetClaim claim;
    claim.kind = TargetClaim::Kind::taken;
    const std::optional<std::string> name = device_lock_name(identity);
    if (!name) return claim;
    claim.lock = (folder_ / *name).string();
    std::string problem;
    if (!folder_fd_.valid() && !platform::open_shared_lock_folder(folder_.string(), folder_fd_, problem)) {
        claim.kind = TargetClaim::Kind::failed;
        claim.reason = problem;
        return claim;
    }
    claim.note = lock_into_claim(folder_fd_.get(), *name, claim, lock_);
    if (claim.kind == TargetClaim::Kind::taken) name_ = claim.lock;
    return claim;
}

}  // namespace orv7::hosts
