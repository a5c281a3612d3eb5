// The entries orv7emu makes in the kernel's target tree (configfs,
// /sys/kernel/config/target): a userspace backstore per emulated target,
// one loopback host whose portal group T links it as SCSI id T, and with
// iSCSI a target name per device.  Planned as steps, applied one by one,
// and undone newest first; what a killed run left is found by its names.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orv7::serve {

// The backstore host folder core/user_N of this program's devices.
constexpr int backstore_host = 7007;
// The loopback host's name and the initiator of its nexus.
inline constexpr const char* loopback_wwn = "naa.500140700e7e0000";
inline constexpr const char* loopback_initiator = "naa.500140700e7e0001";
// iSCSI target names: this prefix and the target id.
inline constexpr const char* iscsi_name_prefix = "iqn.2026-12.orv7emu:target";

std::string backstore_folder();                 // core/user_N
std::string device_folder(int target);          // core/user_N/orv7emu-T
std::string device_config(int target);          // what names the device's UIO node
std::string loopback_group(int target);         // loopback/WWN/tpgt_T
std::string iscsi_name(int target);

struct ConfigStep {
    enum class Kind { folder, value, link, mode };
    Kind kind = Kind::folder;
    std::string path;    // relative to the tree's root
    // value: the text written; link: what it points to (relative to the
    // root); mode: the permission bits, in octal
    std::string value;
    bool kept = false;   // folder: may exist already and stays (a fabric's own folder)
    bool secret = false; // value: never shown, not even in a refusal
};

// The CHAP login an iSCSI export asks.
struct ChapLogin {
    std::string user;
    std::string secret;
};

// The backstores of the targets: their host folder, then per device its
// configuration, size and command timeout, then enable (which makes its UIO
// device).  The timeout must be set before any LUN links the device.
std::vector<ConfigStep> backstore_plan(const std::vector<int>& targets, std::chrono::seconds command_timeout);
// The loopback host with one portal group per target, tag T: its nexus
// first, then LUN 0 linked to the backstore (which makes the kernel scan it).
std::vector<ConfigStep> loopback_plan(const std::vector<int>& targets);
// Per target an iSCSI target name (made readable by root alone before its
// login is written: the kernel shows the auth attributes to every user),
// portal group 1 with LUN 0, the portal ADDRESS:PORT, CHAP with `login` for
// any initiator name (without a login: no authentication, the open
// export), writable, then enable.
std::vector<ConfigStep> iscsi_plan(const std::vector<int>& targets, const std::string& portal,
                                   const std::optional<ChapLogin>& login);

class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ConfigTree {
public:
    explicit ConfigTree(std::filesystem::path root) : root_(std::move(root)) {}
    virtual ~ConfigTree() = default;
    ConfigTree(const ConfigTree&) = delete;
    ConfigTree& operator=(const ConfigTree&) = delete;

    const std::filesystem::path& root() const { return root_; }

    // Applies one step and remembers it for undo; ConfigError saying which
    // entry the kernel refused, and why, when it fails.
    void apply(const ConfigStep& step);
    // Undoes the remembered steps newest first (a kept folder stays); the
    // reasons of those that failed, empty when all went.
    std::vector<std::string> undo_all();
    std::size_t applied() const { return applied_.size(); }

    // Removes every entry of this program's naming (fabric entries before
    // backstores) that a killed run left: the names removed.  Reasons of
    // what could not be removed go to `problems`.
    std::vector<std::string> remove_stale(std::vector<std::string>& problems);

    // The text of an attribute, without its line end.
    std::string read_value(const std::string& path) const;

protected:
    // The file system operations; each throws std::system_error.
    virtual void make_folder(const std::filesystem::path& path);
    virtual void write_value(const std::filesystem::path& path, const std::string& value);
    virtual void make_link(const std::filesystem::path& link, const std::filesystem::path& to);
    virtual void set_mode(const std::filesystem::path& path, unsigned mode);
    virtual void remove_folder(const std::filesystem::path& path);
    virtual void remove_link(const std::filesystem::path& path);

private:
    // Removes a folder this program made, with what it made inside: links
    // go, folders are removed depth first; folders the kernel made itself
    // refuse and go with their parent.
    void remove_tree(const std::filesystem::path& path);

    std::filesystem::path root_;
    std::vector<ConfigStep> applied_;
};

}  // namespace orv7::serve
