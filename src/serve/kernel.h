// What orv7emu asks of the running kernel: its modules, the configfs mount,
// and the nodes (UIO, sg) the kernel makes for the served devices.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace orv7::serve {

// Loads a module with modprobe unless the kernel has it (/sys/module/NAME,
// which built-in modules have too); empty when it is there afterwards, else
// what is missing.
std::string load_module(const std::string& name);

// Mounts configfs at /sys/kernel/config when the target tree is not there;
// empty when `target_tree` exists afterwards, else what is missing.
std::string ensure_configfs(const std::filesystem::path& target_tree);

struct UioDevice {
    std::string node;          // /dev/uioN
    std::size_t map_size = 0;  // the size of its map 0: mailbox, ring and data
};

// The UIO device whose name is `name`, among the folders of `class_uio`
// (/sys/class/uio); nullopt when there is none.
std::optional<UioDevice> find_uio(const std::filesystem::path& class_uio, const std::string& name);

// The sg node (/dev/sgN) of the SCSI device `address` (H:C:T:L) among the
// folders of `scsi_devices` (/sys/bus/scsi/devices); empty when it has none.
std::string sg_node(const std::filesystem::path& scsi_devices, const std::string& address);

}  // namespace orv7::serve
